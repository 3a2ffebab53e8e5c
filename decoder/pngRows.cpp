#include "pngRows.h"

#include "colour.h"
#include "pngProfile.h"
#include "protocol.h"
#include "reduction.h"

#include <png.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace decoder {
namespace {

// Chunks libpng skips without inflating or keeping them: we never use them, or read
// them ourselves (iCCP, cICP).
constexpr png_byte skippedChunks[] = "tEXt\0zTXt\0iTXt\0iCCP\0cICP\0sPLT\0eXIf";
constexpr int skippedChunkCount = 7;

struct ByteSource {
    Bytes bytes;
    std::size_t position = 0;
};

void readBytes(png_structp png, png_bytep target, std::size_t length) {
    auto* source = static_cast<ByteSource*>(png_get_io_ptr(png));
    if (length > source->bytes.size() - source->position) {
        png_error(png, "the file ends early");
    }
    std::memcpy(target, source->bytes.data() + source->position, length);
    source->position += length;
}

// libpng's errors jump back to the step that was running, silently: FreeImage, which
// then reads the file, says what is wrong with it. Warnings are dropped, as FreeImage drops them.
[[noreturn]] void jumpBack(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void ignoreWarning(png_structp, png_const_charp) {}

struct Reader {
    ByteSource source;
    png_structp png = nullptr;
    png_infop info = nullptr;

    explicit Reader(Bytes bytes) : source{bytes} {
        png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, jumpBack, ignoreWarning);
        info = png ? png_create_info_struct(png) : nullptr;
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() { png_destroy_read_struct(&png, &info, nullptr); }
};

// Each step that calls libpng sets the jump first and holds nothing with a destructor:
// a jump back skips only libpng's own frames.
bool readInfo(Reader& reader) {
    if (!reader.info || setjmp(png_jmpbuf(reader.png))) {
        return false;
    }
    png_set_read_fn(reader.png, &reader.source, readBytes);
    png_set_keep_unknown_chunks(reader.png, PNG_HANDLE_CHUNK_NEVER, skippedChunks, skippedChunkCount);
    png_read_info(reader.png, reader.info);
    return true;
}

// What FreeImage makes of the picture, in 8-bit channels; `wide`: kept in 16 (red
// first) for the colour conversion.
struct Layout {
    unsigned width = 0, height = 0, channels = 0;
    bool wide = false;
};

bool paletteIsGreyRamp(png_structp png, png_infop info) {
    png_colorp palette = nullptr;
    int entries = 0;
    if (png_get_PLTE(png, info, &palette, &entries) == 0 || entries != 256) {
        return false;
    }
    for (int i = 0; i < entries; ++i) {
        if (palette[i].red != i || palette[i].green != i || palette[i].blue != i) {
            return false;
        }
    }
    return true;
}

std::optional<Layout> layoutOf(png_structp png, png_infop info) {
    png_uint_32 width = 0, height = 0;
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
    const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (interlace != PNG_INTERLACE_NONE) {
        return std::nullopt;
    }
    switch (colour) {
    case PNG_COLOR_TYPE_GRAY: // FreeImage widens 2-bit grey to 8 bits, keeps 1 and 4 bits as palettes
        if (transparency) {
            return std::nullopt;
        }
        return Layout{width, height, depth == 8 || depth == 2 ? 1u : 3u};
    case PNG_COLOR_TYPE_RGB:
        if (transparency) {
            return std::nullopt;
        }
        return Layout{width, height, 3};
    case PNG_COLOR_TYPE_PALETTE:
        if (paletteIsGreyRamp(png, info)) {
            return std::nullopt;
        }
        return Layout{width, height, transparency ? 4u : 3u};
    case PNG_COLOR_TYPE_GRAY_ALPHA:
    case PNG_COLOR_TYPE_RGB_ALPHA: return Layout{width, height, 4};
    default: return std::nullopt;
    }
}

// libpng's transformations to the layout, FreeImage's channel order: blue first in 8
// bits, red first in 16 (in our machines' byte order, little-endian).
bool setTransformations(Reader& reader, const Layout& layout) {
    if (setjmp(png_jmpbuf(reader.png))) {
        return false;
    }
    png_set_expand(reader.png); // palette to colours, grey under 8 bits to 8, tRNS to alpha
    if (layout.wide) {
        png_set_swap(reader.png);
    } else {
        png_set_strip_16(reader.png);
    }
    if (layout.channels != 1) {
        png_set_gray_to_rgb(reader.png);
    }
    if (layout.channels != 1 && !layout.wide) {
        png_set_bgr(reader.png);
    }
    png_read_update_info(reader.png, reader.info);
    const std::size_t sampleSize = layout.wide ? 2 : 1;
    return png_get_rowbytes(reader.png, reader.info) == std::size_t{layout.width} * layout.channels * sampleSize;
}

template <typename Sample>
bool readRows(Reader& reader, BasicRowReduction<Sample>& reduction, unsigned height, Sample* row) {
    if (setjmp(png_jmpbuf(reader.png))) {
        return false;
    }
    for (unsigned y = 0; y < height; ++y) {
        png_read_row(reader.png, reinterpret_cast<png_bytep>(row), nullptr);
        reduction.addRow(row);
    }
    return true;
}

template <typename Sample>
std::optional<Bitmap> reducedRows(Reader& reader, const Layout& layout, unsigned width, unsigned height) {
    BasicRowReduction<Sample> reduction(layout.width, layout.height, layout.channels, width == 0 ? layout.width : width,
                                        width == 0 ? layout.height : height);
    std::vector<Sample> row(std::size_t{layout.width} * layout.channels);
    if (!reduction.target() || !readRows(reader, reduction, layout.height, row.data())) {
        return std::nullopt;
    }
    return reduction.finish();
}

// 16-bit RGB samples are kept where a colour conversion will read them.
bool keptWide(Reader& reader, const Layout& layout, bool converted) {
    return converted && layout.channels != 1 && png_get_bit_depth(reader.png, reader.info) == 16;
}

std::optional<Layout> readLayout(Reader& reader) {
    return readInfo(reader) ? layoutOf(reader.png, reader.info) : std::nullopt;
}

} // namespace

std::optional<PictureHeader> readPngHeader(Bytes bytes) {
    Reader reader(bytes);
    const std::optional<Layout> layout = readLayout(reader);
    if (!layout) {
        return std::nullopt;
    }
    return PictureHeader{layout->width, layout->height, layout->channels};
}

std::optional<Bitmap> decodePngRows(Bytes bytes, unsigned width, unsigned height, std::string& failure) {
    Reader reader(bytes);
    const std::optional<Layout> layout = readLayout(reader);
    if (!layout) {
        return std::nullopt;
    }
    if (std::uint64_t{layout->width} * layout->height > protocol::maxPixels) {
        failure = protocol::overLimit(layout->width, layout->height);
        return Bitmap{};
    }
    std::string unusable;
    const std::vector<unsigned char> profile =
        pngColourProfile(bytes, layout->channels == 1 ? PngPixels::grey : PngPixels::colour, unusable);
    Layout read = *layout;
    read.wide = keptWide(reader, read, !profile.empty());
    if (!setTransformations(reader, read)) {
        return std::nullopt;
    }
    std::optional<Bitmap> bitmap = read.wide ? reducedRows<std::uint16_t>(reader, read, width, height)
                                             : reducedRows<unsigned char>(reader, read, width, height);
    if (bitmap && *bitmap) {
        attachProfile(bitmap->get(), profile);
    }
    if (bitmap && *bitmap && !unusable.empty()) {
        sayUnconverted(unusable);
    }
    return bitmap;
}

} // namespace decoder
