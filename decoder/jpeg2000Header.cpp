#include "jpeg2000Header.h"

#include "fieldReader.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace decoder {
namespace {

// The SIZ segment, from the start of the codestream (after SOC and SIZ's own marker).
constexpr std::size_t sizLengthAt = 4;
constexpr std::size_t gridAt = 8; // Xsiz, Ysiz, XOsiz, YOsiz, XTsiz, YTsiz, XTOsiz, YTOsiz
constexpr std::size_t componentCountAt = 40;
constexpr std::size_t componentsAt = 42; // Ssiz, XRsiz, YRsiz for each component
constexpr std::size_t sizFixedLength = 38;
constexpr unsigned signedSamples = 0x80;
constexpr unsigned largestPrecision = 16; // FreeImage reads no deeper samples

struct Grid {
    std::uint32_t width, height, offsetX, offsetY, tileWidth, tileHeight, tileOffsetX, tileOffsetY;
};

std::optional<Grid> gridOf(const FieldReader& codestream) {
    std::uint32_t values[8];
    for (std::size_t i = 0; i < 8; ++i) {
        const std::optional<std::uint32_t> value = codestream.big32(gridAt + 4 * i);
        if (!value) {
            return std::nullopt;
        }
        values[i] = *value;
    }
    return Grid{values[0], values[1], values[2], values[3], values[4], values[5], values[6], values[7]};
}

// As OpenJPEG checks it: a picture of some size, tiles that start at or before it
// and reach into it.
bool isPlausible(const Grid& grid) {
    return grid.width > grid.offsetX && grid.height > grid.offsetY && grid.tileWidth > 0 && grid.tileHeight > 0 &&
           grid.tileOffsetX <= grid.offsetX && grid.tileOffsetY <= grid.offsetY &&
           std::uint64_t{grid.tileOffsetX} + grid.tileWidth > grid.offsetX &&
           std::uint64_t{grid.tileOffsetY} + grid.tileHeight > grid.offsetY;
}

struct Component {
    unsigned precision = 0, stepX = 0, stepY = 0;
    bool isSigned = false;
    bool operator==(const Component& other) const {
        return precision == other.precision && stepX == other.stepX && stepY == other.stepY;
    }
};

Component componentAt(const FieldReader& codestream, std::size_t index) {
    const std::size_t at = componentsAt + 3 * index;
    const unsigned depth = *codestream.byte(at);
    return {(depth & ~signedSamples) + 1, *codestream.byte(at + 1), *codestream.byte(at + 2),
            (depth & signedSamples) != 0};
}

// OpenJPEG refuses a component sampled at no step at all.
bool everyComponentSampled(const FieldReader& codestream, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        const Component component = componentAt(codestream, i);
        if (component.stepX == 0 || component.stepY == 0) {
            return false;
        }
    }
    return true;
}

// FreeImage reads 1, 3 or 4 alike components; any others as the first alone, grey.
unsigned componentsRead(const FieldReader& codestream, unsigned count) {
    for (unsigned i = 1; i < count; ++i) {
        if (!(componentAt(codestream, i) == componentAt(codestream, 0))) {
            return 1;
        }
    }
    return count == 1 || count == 3 || count == 4 ? count : 1;
}

// Grey of 8 bits stays grey; deeper grey becomes RGB in our conversion.
unsigned channelsAfterConversion(unsigned components, unsigned precision) {
    return components == 1 && precision > 8 ? 3 : components;
}

struct Codestream {
    PictureHeader header;
    unsigned components = 0; // as the SIZ segment counts them
};

std::optional<Codestream> readCodestream(Bytes bytes) {
    const FieldReader codestream(bytes);
    static constexpr std::string_view startAndSiz = "\xff\x4f\xff\x51", end = "\xff\xd9";
    const std::optional<std::uint32_t> length = codestream.big16(sizLengthAt);
    const std::optional<std::uint32_t> count = codestream.big16(componentCountAt);
    const std::optional<Grid> grid = gridOf(codestream);
    if (!codestream.matches(0, startAndSiz) || bytes.size() < end.size() ||
        !codestream.matches(bytes.size() - end.size(), end) || !length || !count || !grid || *count == 0 ||
        *length != sizFixedLength + 3 * *count || !codestream.holds(componentsAt, 3 * std::size_t{*count}) ||
        !isPlausible(*grid)) {
        return std::nullopt;
    }
    const Component first = componentAt(codestream, 0);
    if (first.stepX != 1 || first.stepY != 1 || first.isSigned || first.precision > largestPrecision ||
        !everyComponentSampled(codestream, *count)) {
        return std::nullopt;
    }
    const unsigned components = componentsRead(codestream, *count);
    return Codestream{{grid->width - grid->offsetX, grid->height - grid->offsetY,
                       channelsAfterConversion(components, first.precision)},
                      *count};
}

// A box of a JP2 file: its type and where its contents lie.
struct Box {
    std::string_view type;
    std::size_t contentsAt = 0, end = 0;
};

// The box at `at`, which must end by `end`: its length counts its header, 1 means a
// 64-bit length follows the type, 0 that the box runs to the end.
std::optional<Box> boxAt(const FieldReader& file, Bytes bytes, std::size_t at, std::size_t end) {
    const std::optional<std::uint32_t> length = file.big32(at);
    if (!length || at + 8 > end) {
        return std::nullopt;
    }
    const std::string_view type(reinterpret_cast<const char*>(bytes.data() + at + 4), 4);
    std::uint64_t size = *length, headerSize = 8;
    if (*length == 1) {
        const std::optional<std::uint64_t> large = at + 16 <= end ? file.big64(at + 8) : std::nullopt;
        if (!large) {
            return std::nullopt;
        }
        size = *large;
        headerSize = 16;
    } else if (*length == 0) {
        size = end - at;
    }
    if (size < headerSize || size > end - at) {
        return std::nullopt;
    }
    return Box{type, at + static_cast<std::size_t>(headerSize), at + static_cast<std::size_t>(size)};
}

// The signature box, exactly as FreeImage recognises the format, then the file type box.
constexpr std::string_view jp2Signature{"\x00\x00\x00\x0cjP  \r\n\x87\n", 12};

struct ImageHeader {
    std::uint32_t height = 0, width = 0, components = 0;
};

// The ihdr box first in the header box, and no palette, which would change the
// components a decode gives.
std::optional<ImageHeader> readHeaderBox(const FieldReader& file, Bytes bytes, const Box& header) {
    const std::optional<Box> first = boxAt(file, bytes, header.contentsAt, header.end);
    if (!first || first->type != "ihdr" || first->end - first->contentsAt < 10) {
        return std::nullopt;
    }
    for (std::optional<Box> box = first; box->end < header.end;) {
        box = boxAt(file, bytes, box->end, header.end);
        if (!box || box->type == "pclr" || box->type == "cmap") {
            return std::nullopt;
        }
    }
    return ImageHeader{*file.big32(first->contentsAt), *file.big32(first->contentsAt + 4),
                       *file.big16(first->contentsAt + 8)};
}

} // namespace

std::optional<PictureHeader> readJ2kHeader(Bytes bytes) {
    const std::optional<Codestream> codestream = readCodestream(bytes);
    return codestream ? std::optional(codestream->header) : std::nullopt;
}

std::optional<PictureHeader> readJp2Header(Bytes bytes) {
    const FieldReader file(bytes);
    if (!file.matches(0, jp2Signature)) {
        return std::nullopt;
    }
    const std::optional<Box> fileType = boxAt(file, bytes, jp2Signature.size(), bytes.size());
    if (!fileType || fileType->type != "ftyp") {
        return std::nullopt;
    }
    std::optional<ImageHeader> image;
    for (std::optional<Box> box = boxAt(file, bytes, fileType->end, bytes.size()); box;
         box = boxAt(file, bytes, box->end, bytes.size())) {
        if (box->type == "jp2h") {
            image = image ? std::nullopt : readHeaderBox(file, bytes, *box); // a second one is odd
            if (!image) {
                return std::nullopt;
            }
        } else if (box->type == "jp2c") {
            const std::optional<Codestream> codestream =
                image ? readCodestream(bytes.subspan(box->contentsAt, box->end - box->contentsAt)) : std::nullopt;
            if (!codestream || codestream->header.width != image->width || codestream->header.height != image->height ||
                codestream->components != image->components) {
                return std::nullopt;
            }
            return codestream->header;
        }
    }
    return std::nullopt;
}

} // namespace decoder
