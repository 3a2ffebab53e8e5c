/*
 * Reads TIFFs of 1- to 15-bit unsigned samples from memory through libtiff into an 8-bit FreeImage
 * bitmap. sampleLayout judges the first directory by its tags and refuses what it cannot take.
 * readTiffSamples then allocates the bitmap, and readBlocks decodes each strip or tile in turn,
 * clipped at the picture's right and bottom. One SampleWriter unpacks each block row with
 * packedSample and scales every value through tables built once for the depth.
 */
#include "tiffSamples.h"

#include "protocol.h"
#include "samplePixels.h"
#include "tiffBytes.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace decoder {
namespace {

constexpr unsigned maxBits = 15; // 16-bit samples come in the machine's byte order, not packed

// Read from the tags: bits per sample, samples per pixel. whiteIsZero marks grey stored with white
// at 0, which only the colour table undoes.
struct SampleLayout {
    std::uint32_t width = 0, height = 0;
    unsigned bits = 0, samples = 0;
    bool whiteIsZero = false;
};

bool isGrey(unsigned photometric) {
    return photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
}

std::optional<SampleLayout> sampleLayout(TIFF* tiff) {
    SampleLayout layout{
        tiffField<std::uint32_t>(tiff, TIFFTAG_IMAGEWIDTH), tiffField<std::uint32_t>(tiff, TIFFTAG_IMAGELENGTH),
        tiffField<std::uint16_t>(tiff, TIFFTAG_BITSPERSAMPLE), tiffField<std::uint16_t>(tiff, TIFFTAG_SAMPLESPERPIXEL)};
    const unsigned photometric = tiffField<std::uint16_t>(tiff, TIFFTAG_PHOTOMETRIC);
    layout.whiteIsZero = photometric == PHOTOMETRIC_MINISWHITE;
    // One or two samples must be grey, the second being alpha. Three or four must be RGB, the
    // fourth being alpha. A palette or any other photometric is refused.
    const bool known = layout.samples <= 2 ? isGrey(photometric) : photometric == PHOTOMETRIC_RGB;
    if (!known || layout.samples == 0 || layout.samples > 4 || layout.bits == 0 || layout.bits > maxBits ||
        tiffField<std::uint16_t>(tiff, TIFFTAG_SAMPLEFORMAT) != SAMPLEFORMAT_UINT ||
        tiffField<std::uint16_t>(tiff, TIFFTAG_PLANARCONFIG) != PLANARCONFIG_CONTIG || layout.width == 0 ||
        layout.height == 0 || std::uint64_t{layout.width} * layout.height > protocol::maxPixels) {
        return std::nullopt;
    }
    return layout;
}

// A strip is a block as wide as the picture; a tile, one of a grid.
struct Blocks {
    std::uint32_t width = 0, height = 0;
    std::uint32_t count = 0;
    std::uint64_t rowBytes = 0;
    bool tiled = false;
};

Blocks blocksOf(TIFF* tiff, const SampleLayout& layout) {
    if (TIFFIsTiled(tiff)) {
        return {tiffField<std::uint32_t>(tiff, TIFFTAG_TILEWIDTH), tiffField<std::uint32_t>(tiff, TIFFTAG_TILELENGTH),
                TIFFNumberOfTiles(tiff), static_cast<std::uint64_t>(TIFFTileRowSize64(tiff)), true};
    }
    // Rows per strip is clipped to the picture's height, so a single strip holding the whole
    // picture needs a buffer no larger than the picture.
    return {layout.width, std::min(tiffField<std::uint32_t>(tiff, TIFFTAG_ROWSPERSTRIP), layout.height),
            TIFFNumberOfStrips(tiff), static_cast<std::uint64_t>(TIFFScanlineSize64(tiff)), false};
}

// Sample `index` of a row, its bits packed from the high bit of the first byte on; the
// row is followed by at least two readable bytes.
unsigned packedSample(const unsigned char* row, std::size_t index, unsigned bits) {
    const std::size_t bit = index * bits;
    const unsigned char* at = row + bit / 8;
    // Three bytes from the sample's first byte make a 24-bit window. bit % 8 is at most 7 and bits
    // at most 15, so the sample lies inside it. With bits 12 and index 1: bit is 12, the window
    // starts at byte 1, and it is shifted right by 24 - 4 - 12 = 8 and masked to 0xFFF.
    const std::uint32_t window = std::uint32_t{at[0]} << 16 | std::uint32_t{at[1]} << 8 | at[2];
    return window >> (24 - bit % 8 - bits) & ((1u << bits) - 1);
}

class SampleWriter {
public:
    // Both tables are indexed by a sample's raw value, 0 to 2^bits - 1, which packedSample's mask
    // keeps in range. Alpha is never inverted, so white-at-zero grey flips only its colour.
    SampleWriter(FIBITMAP* bitmap, const SampleLayout& layout)
        : bitmap(bitmap), layout(layout), colour(scaleTable((1u << layout.bits) - 1, layout.whiteIsZero)),
          alpha(scaleTable((1u << layout.bits) - 1, false)) {}

    // `count` pixels of a block's row into the picture's row y from column x on.
    void writeRow(const unsigned char* row, std::uint32_t x, std::uint32_t y, std::uint32_t count) const {
        const unsigned samples = layout.samples, step = pixelBytesFor(samples);
        // FreeImage keeps the bottom row first, so picture row y is scanline height - 1 - y.
        BYTE* target = FreeImage_GetScanLine(bitmap, static_cast<int>(layout.height - 1 - y)) + std::size_t{x} * step;
        for (std::size_t i = 0; i < count; ++i, target += step) {
            std::array<BYTE, 4> values{};
            for (unsigned s = 0; s < samples; ++s) {
                const unsigned sample = packedSample(row, i * samples + s, layout.bits);
                values[s] = isAlpha(s) ? alpha[sample] : colour[sample];
            }
            putSamples(target, samples, values);
        }
    }

private:
    bool isAlpha(unsigned sample) const {
        // The last sample is alpha only for grey with alpha (2 samples) or RGB with alpha (4).
        return (layout.samples == 2 || layout.samples == 4) && sample == layout.samples - 1;
    }

    FIBITMAP* bitmap;
    SampleLayout layout;
    std::vector<BYTE> colour, alpha;
};

// Every block decoded by libtiff and written where it lies; false where one cannot be read.
bool readBlocks(TIFF* tiff, const SampleLayout& layout, FIBITMAP* bitmap) {
    const Blocks blocks = blocksOf(tiff, layout);
    // A block row with fewer bits than its pixels need is refused, because packedSample would read
    // past it. A block's pixel count is held to the picture's limit, which bounds the buffer.
    if (blocks.width == 0 || blocks.height == 0 || std::uint64_t{blocks.width} * blocks.height > protocol::maxPixels ||
        blocks.rowBytes * 8 < std::uint64_t{blocks.width} * layout.samples * layout.bits) {
        return false;
    }
    const std::uint32_t across = (layout.width + blocks.width - 1) / blocks.width;
    const std::uint64_t blockBytes = blocks.rowBytes * blocks.height;
    std::vector<unsigned char> buffer(blockBytes + 2, 0); // room for packedSample's window
    const SampleWriter writer(bitmap, layout);
    for (std::uint32_t block = 0; block < blocks.count; ++block) {
        // Tiles are numbered across, then down. With a 100-pixel width and 64-pixel tiles, across
        // is 2, and tile 3 lies at left 64 in the second row of tiles.
        const std::uint32_t left = blocks.tiled ? block % across * blocks.width : 0;
        const std::uint64_t top = std::uint64_t{blocks.tiled ? block / across : block} * blocks.height;
        // Blocks wholly outside the picture, such as tiles past its bottom, are skipped without
        // decoding.
        if (top >= layout.height || left >= layout.width) {
            continue;
        }
        const tmsize_t read = blocks.tiled
                                  ? TIFFReadEncodedTile(tiff, block, buffer.data(), static_cast<tmsize_t>(blockBytes))
                                  : TIFFReadEncodedStrip(tiff, block, buffer.data(), static_cast<tmsize_t>(blockBytes));
        // The last strip or tile row may cover fewer picture rows. Only those must have been
        // decoded, so a short read is accepted if it covers them.
        const auto rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(blocks.height, layout.height - top));
        if (read < 0 || static_cast<std::uint64_t>(read) < blocks.rowBytes * rows) {
            return false;
        }
        // Tiles at the right edge are cut: in the example above, tile 3 writes min(64, 100 - 64) =
        // 36 columns.
        const std::uint32_t columns = std::min(blocks.width, layout.width - left);
        for (std::uint32_t row = 0; row < rows; ++row) {
            writer.writeRow(buffer.data() + row * blocks.rowBytes, left, static_cast<std::uint32_t>(top) + row,
                            columns);
        }
    }
    return true;
}

} // namespace

Bitmap readTiffSamples(Bytes bytes) {
    TiffSource source{bytes};
    const Tiff tiff = openTiff(source);
    const std::optional<SampleLayout> layout = tiff ? sampleLayout(tiff.get()) : std::nullopt;
    if (!layout) {
        return nullptr;
    }
    Bitmap bitmap = allocateForSamples(layout->width, layout->height, layout->samples);
    // The bitmap is returned only when every block was read. A failed allocation or read gives
    // null.
    return bitmap && readBlocks(tiff.get(), *layout, bitmap.get()) ? std::move(bitmap) : nullptr;
}

} // namespace decoder
