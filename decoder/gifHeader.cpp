#include "gifHeader.h"

#include "fieldReader.h"

#include <cstddef>
#include <cstdint>

namespace decoder {
namespace {

constexpr std::size_t screenFlagsAt = 10; // after the signature, the screen's width and height
constexpr std::size_t blocksAt = 13;      // after the background colour and aspect ratio
constexpr std::size_t descriptorSize = 9; // left, top, width, height, flags
constexpr std::size_t descriptorFlagsAt = 8;
constexpr unsigned imageDescriptor = 0x2c, extension = 0x21, trailer = 0x3b, graphicControl = 0xf9;
constexpr unsigned hasColourTable = 0x80;
constexpr unsigned hasTransparentIndex = 0x01;
constexpr unsigned graphicControlSize = 4; // flags, delay, transparent index

std::size_t colourTableEntries(unsigned flags) { return (flags & hasColourTable) ? std::size_t{2} << (flags & 7) : 0; }

// Where the data sub-blocks starting at `at` end, past the empty one; nothing where the
// bytes end first.
std::optional<std::size_t> pastSubBlocks(const FieldReader& gif, std::size_t at) {
    for (std::optional<unsigned> length = gif.byte(at); length; length = gif.byte(at)) {
        at += 1 + *length;
        if (*length == 0) {
            return at;
        }
    }
    return std::nullopt;
}

// What FreeImage's loader takes from the blocks before the first image descriptor.
struct FirstFrame {
    std::size_t descriptorAt = 0;
    std::optional<std::size_t> graphicControlAt; // the last one before the descriptor
};

struct ColourTable {
    std::size_t at = 0, entries = 0;
};

// The first frame's blocks, walked to the trailer as FreeImage's loader walks every
// block before it reads a frame.
std::optional<FirstFrame> walkBlocks(const FieldReader& gif) {
    std::optional<FirstFrame> first;
    std::optional<std::size_t> graphicControlAt;
    std::size_t at = blocksAt + 3 * colourTableEntries(gif.byte(screenFlagsAt).value_or(0));
    for (std::optional<unsigned> block = gif.byte(at); block != trailer; block = gif.byte(at)) {
        std::optional<std::size_t> subBlocksAt;
        if (block == imageDescriptor) {
            const std::optional<unsigned> flags = gif.byte(at + 1 + descriptorFlagsAt);
            if (!flags) {
                return std::nullopt;
            }
            if (!first) {
                first = FirstFrame{at + 1, graphicControlAt};
            }
            subBlocksAt = at + 1 + descriptorSize + 3 * colourTableEntries(*flags) + 1; // past the LZW code size
        } else if (block == extension) {
            if (gif.byte(at + 1) == graphicControl) {
                graphicControlAt = at + 2;
            }
            subBlocksAt = at + 2;
        } else {
            return std::nullopt; // the file's end or a block FreeImage does not know
        }
        const std::optional<std::size_t> next = pastSubBlocks(gif, *subBlocksAt);
        if (!next) {
            return std::nullopt;
        }
        at = *next;
    }
    return first;
}

// FreeImage's palette is a grey ramp that the colour table overwrites from its start.
bool isGreyRamp(const FieldReader& gif, ColourTable table) {
    for (std::size_t i = 0; i < table.entries; ++i) {
        for (std::size_t component = 0; component < 3; ++component) {
            if (gif.byte(table.at + 3 * i + component) != i) {
                return false;
            }
        }
    }
    return true;
}

// As FreeImage's loader: 1, 4 or 8 bits from the table's size; 8 without a table.
unsigned bitsPerPixel(std::size_t tableEntries) {
    if (tableEntries == 0) {
        return 8;
    }
    return tableEntries <= 2 ? 1 : tableEntries <= 16 ? 4 : 8;
}

// FreeImage marks the picture transparent where the index lies within its palette or
// just past it; nothing for a graphic control block of an odd size, which it would
// read past.
std::optional<bool> transparentIn(const FieldReader& gif, const FirstFrame& frame, unsigned bits) {
    if (!frame.graphicControlAt) {
        return false;
    }
    const std::size_t at = *frame.graphicControlAt;
    const std::optional<unsigned> size = gif.byte(at), flags = gif.byte(at + 1), index = gif.byte(at + 4);
    if (size != graphicControlSize || !flags || !index) {
        return std::nullopt;
    }
    return (*flags & hasTransparentIndex) != 0 && *index <= (1u << bits);
}

} // namespace

std::optional<PictureHeader> readGifHeader(Bytes bytes) {
    const FieldReader gif(bytes);
    if (!gif.matches(0, "GIF87a") && !gif.matches(0, "GIF89a")) {
        return std::nullopt;
    }
    const std::optional<FirstFrame> frame = walkBlocks(gif);
    if (!frame) {
        return std::nullopt;
    }
    const std::size_t at = frame->descriptorAt;
    const std::uint32_t width = gif.little16(at + 4).value_or(0), height = gif.little16(at + 6).value_or(0);
    const unsigned frameFlags = *gif.byte(at + descriptorFlagsAt); // the walk read it
    const unsigned screenFlags = *gif.byte(screenFlagsAt);
    const ColourTable table = (frameFlags & hasColourTable)
                                  ? ColourTable{at + descriptorSize, colourTableEntries(frameFlags)}
                                  : ColourTable{blocksAt, colourTableEntries(screenFlags)};
    const unsigned bits = bitsPerPixel(table.entries);
    const std::optional<bool> transparent = transparentIn(gif, *frame, bits);
    if (width == 0 || height == 0 || !transparent) {
        return std::nullopt;
    }
    // Our conversion keeps 8 bits of the grey ramp as they are, transparent or not.
    const unsigned channels = bits == 8 && isGreyRamp(gif, table) ? 1 : *transparent ? 4 : 3;
    return PictureHeader{width, height, channels};
}

} // namespace decoder
