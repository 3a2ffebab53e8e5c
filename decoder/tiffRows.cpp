#include "tiffRows.h"

#include "colour.h"
#include "formatMends.h"
#include "protocol.h"
#include "reduction.h"
#include "tiffBytes.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace decoder {
namespace {

// What FreeImage makes of the file's pixels.
struct Layout {
    std::uint32_t width = 0, height = 0;
    unsigned samples = 0, bits = 0; // per pixel in the file, each of 8 or 16 bits
    unsigned channels = 0;          // once in 8 bits: 1, 3 or 4
    bool rgb = false;
    bool wide = false; // kept in 16 bits (red first) for the colour conversion
};

// Interleaved unsigned samples. Old-style JPEG is left to FreeImage, which reads it
// through libtiff's RGBA interface.
bool storedPlainly(TIFF* tiff) {
    return tiffField<std::uint16_t>(tiff, TIFFTAG_PLANARCONFIG) == PLANARCONFIG_CONTIG &&
           tiffField<std::uint16_t>(tiff, TIFFTAG_SAMPLEFORMAT) == SAMPLEFORMAT_UINT &&
           tiffField<std::uint16_t>(tiff, TIFFTAG_COMPRESSION) != COMPRESSION_OJPEG;
}

// FreeImage reads RGB with an extra sample as RGBA whatever the sample is, and 16-bit
// grey as its own type, which our conversion makes RGB. Grey with alpha is left to it:
// it keeps 8 bits as a palette whose alpha per grey level is the last seen in the
// whole picture, and reads 16 bits wrongly.
std::optional<Layout> layoutOf(TIFF* tiff) {
    Layout layout{tiffField<std::uint32_t>(tiff, TIFFTAG_IMAGEWIDTH), tiffField<std::uint32_t>(tiff, TIFFTAG_IMAGELENGTH),
                  tiffField<std::uint16_t>(tiff, TIFFTAG_SAMPLESPERPIXEL),
                  tiffField<std::uint16_t>(tiff, TIFFTAG_BITSPERSAMPLE)};
    if (!storedPlainly(tiff) || (layout.bits != 8 && layout.bits != 16) || layout.width == 0 || layout.height == 0) {
        return std::nullopt;
    }
    const unsigned photometric = tiffField<std::uint16_t>(tiff, TIFFTAG_PHOTOMETRIC);
    if (photometric == PHOTOMETRIC_RGB && (layout.samples == 3 || layout.samples == 4)) {
        layout.channels = layout.samples;
        layout.rgb = true;
    } else if (photometric == PHOTOMETRIC_MINISBLACK && layout.samples == 1) {
        layout.channels = layout.bits == 8 ? 1 : 3;
    } else {
        return std::nullopt;
    }
    return layout;
}

std::optional<Layout> readLayout(TIFF* tiff) { return tiff ? layoutOf(tiff) : std::nullopt; }

// The sample of the file's pixel each channel takes: blue first in 8 bits, red first
// in 16; grey gives every channel.
std::array<unsigned, 4> sourceSamples(const Layout& layout) {
    if (!layout.rgb) {
        return {0, 0, 0, 0};
    }
    return layout.wide ? std::array<unsigned, 4>{0, 1, 2, 3} : std::array<unsigned, 4>{2, 1, 0, 3};
}

// One row as the file stores it to the reduction's channels; 16-bit samples cut to 8
// keep their high byte.
template <unsigned Channels, typename Stored, typename Sample>
void pickChannels(const Stored* stored, Sample* target, const Layout& layout) {
    constexpr unsigned shift = sizeof(Stored) > sizeof(Sample) ? 8 : 0;
    const std::array<unsigned, 4> from = sourceSamples(layout);
    for (std::uint32_t x = 0; x < layout.width; ++x, stored += layout.samples, target += Channels) {
        for (unsigned c = 0; c < Channels; ++c) {
            target[c] = static_cast<Sample>(stored[from[c]] >> shift);
        }
    }
}

template <typename Stored, typename Sample>
void toChannels(const Stored* stored, Sample* target, const Layout& layout) {
    switch (layout.channels) {
    case 1: pickChannels<1>(stored, target, layout); break;
    case 3: pickChannels<3>(stored, target, layout); break;
    default: pickChannels<4>(stored, target, layout); break;
    }
}

// Bytes libtiff decodes into, kept as 16-bit words so 16-bit samples are read as what they are.
class Decoded {
public:
    explicit Decoded(std::size_t bytes) : words((bytes + 1) / 2) {}
    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(words.data()); }
    const std::uint16_t* wordsAt(std::size_t byte) const { return words.data() + byte / 2; }
    const unsigned char* bytesAt(std::size_t byte) const {
        return reinterpret_cast<const unsigned char*>(words.data()) + byte;
    }

private:
    std::vector<std::uint16_t> words;
};

std::size_t pixelBytes(const Layout& layout) { return std::size_t{layout.samples} * layout.bits / 8; }

// Hands each row of the picture, top first, to `take` as its place in a buffer; false
// where libtiff cannot read one.
template <typename Take>
bool readScanlines(TIFF* tiff, const Layout& layout, std::size_t rowBytes, Take take) {
    Decoded row(rowBytes);
    for (std::uint32_t y = 0; y < layout.height; ++y) {
        if (TIFFReadScanline(tiff, row.bytes(), y, 0) < 0) {
            return false;
        }
        take(row, 0);
    }
    return true;
}

// A strip decoded whole goes through libdeflate where libtiff has it, about twice as
// fast as zlib a row at a time; a larger strip is read a row at a time, so a picture
// stored as one strip is never whole in memory.
constexpr std::uint64_t largestStripReadWhole = std::uint64_t{4} << 20;

template <typename Take>
bool readStrips(TIFF* tiff, const Layout& layout, std::size_t rowBytes, std::uint32_t rowsPerStrip, Take take) {
    Decoded strip(rowBytes * rowsPerStrip);
    for (std::uint32_t top = 0; top < layout.height; top += rowsPerStrip) {
        const std::uint32_t rows = std::min(rowsPerStrip, layout.height - top);
        const auto size = static_cast<tmsize_t>(rowBytes * rows);
        if (TIFFReadEncodedStrip(tiff, TIFFComputeStrip(tiff, top, 0), strip.bytes(), size) != size) {
            return false;
        }
        for (std::uint32_t row = 0; row < rows; ++row) {
            take(strip, row * rowBytes);
        }
    }
    return true;
}

template <typename Take>
bool readStripRows(TIFF* tiff, const Layout& layout, Take take) {
    const std::size_t rowBytes = layout.width * pixelBytes(layout);
    if (static_cast<std::uint64_t>(TIFFScanlineSize64(tiff)) != rowBytes) {
        return false;
    }
    const std::uint32_t rowsPerStrip = std::min(tiffField<std::uint32_t>(tiff, TIFFTAG_ROWSPERSTRIP), layout.height);
    return rowsPerStrip == 0 || std::uint64_t{rowBytes} * rowsPerStrip > largestStripReadWhole
               ? readScanlines(tiff, layout, rowBytes, take)
               : readStrips(tiff, layout, rowBytes, rowsPerStrip, take);
}

// Tiles larger than the picture (rounded up to the 16 pixels tiles come in) would
// make a row of them larger than the picture: left to FreeImage.
bool tilesFit(std::uint32_t tileWidth, std::uint32_t tileHeight, const Layout& layout) {
    constexpr std::uint64_t tileStep = 16;
    const auto roundedUp = [](std::uint64_t side) { return (side + tileStep - 1) / tileStep * tileStep; };
    return tileWidth > 0 && tileHeight > 0 && tileWidth <= roundedUp(layout.width) &&
           tileHeight <= roundedUp(layout.height);
}

// A row of tiles at a time, put side by side in a band as high as a tile.
template <typename Take>
bool readTileRows(TIFF* tiff, const Layout& layout, Take take) {
    const auto tileWidth = tiffField<std::uint32_t>(tiff, TIFFTAG_TILEWIDTH);
    const auto tileHeight = tiffField<std::uint32_t>(tiff, TIFFTAG_TILELENGTH);
    if (!tilesFit(tileWidth, tileHeight, layout)) {
        return false;
    }
    const std::size_t tileRowBytes = tileWidth * pixelBytes(layout), tileBytes = tileRowBytes * tileHeight;
    if (static_cast<std::uint64_t>(TIFFTileSize64(tiff)) != tileBytes) {
        return false;
    }
    const std::uint32_t across = (layout.width + tileWidth - 1) / tileWidth;
    const std::size_t bandRowBytes = tileRowBytes * across;
    Decoded tile(tileBytes), band(bandRowBytes * tileHeight);
    for (std::uint32_t top = 0; top < layout.height; top += tileHeight) {
        for (std::uint32_t column = 0; column < across; ++column) {
            const std::uint32_t index = TIFFComputeTile(tiff, column * tileWidth, top, 0, 0);
            if (TIFFReadEncodedTile(tiff, index, tile.bytes(), static_cast<tmsize_t>(tileBytes)) !=
                static_cast<tmsize_t>(tileBytes)) {
                return false;
            }
            for (std::uint32_t row = 0; row < tileHeight; ++row) {
                std::memcpy(band.bytes() + row * bandRowBytes + column * tileRowBytes,
                            tile.bytesAt(row * tileRowBytes), tileRowBytes);
            }
        }
        for (std::uint32_t row = 0; row < std::min(tileHeight, layout.height - top); ++row) {
            take(band, row * bandRowBytes);
        }
    }
    return true;
}

template <typename Sample>
std::optional<Bitmap> reducedRows(TIFF* tiff, const Layout& layout, unsigned width, unsigned height) {
    BasicRowReduction<Sample> reduction(layout.width, layout.height, layout.channels, width == 0 ? layout.width : width,
                                        width == 0 ? layout.height : height);
    std::vector<Sample> row(std::size_t{layout.width} * layout.channels);
    const auto take = [&](const Decoded& stored, std::size_t at) {
        if (layout.bits == 16) {
            toChannels(stored.wordsAt(at), row.data(), layout);
        } else {
            toChannels(stored.bytesAt(at), row.data(), layout);
        }
        reduction.addRow(row.data());
    };
    if (!reduction.target() ||
        !(TIFFIsTiled(tiff) ? readTileRows(tiff, layout, take) : readStripRows(tiff, layout, take))) {
        return std::nullopt;
    }
    return reduction.finish();
}

// The profile as FreeImage's TIFF reader attaches it; libtiff keeps the bytes.
std::span<const unsigned char> colourProfile(TIFF* tiff) {
    std::uint32_t size = 0;
    void* data = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &size, &data) == 0 || data == nullptr) {
        return {};
    }
    return {static_cast<const unsigned char*>(data), size};
}

} // namespace

std::optional<PictureHeader> readTiffHeader(Bytes bytes) {
    TiffSource source{bytes};
    const Tiff tiff = openTiff(source);
    const std::optional<Layout> layout = readLayout(tiff.get());
    if (!layout) {
        return std::nullopt;
    }
    const bool turned = mendTurnsQuarter(FIF_TIFF, bytes);
    return PictureHeader{turned ? layout->height : layout->width, turned ? layout->width : layout->height,
                         layout->channels};
}

std::optional<Bitmap> decodeTiffRows(Bytes bytes, unsigned width, unsigned height, std::string& failure) {
    TiffSource source{bytes};
    const Tiff tiff = openTiff(source);
    std::optional<Layout> layout = readLayout(tiff.get());
    if (!layout) {
        return std::nullopt;
    }
    if (std::uint64_t{layout->width} * layout->height > protocol::maxPixels) {
        failure = protocol::overLimit(layout->width, layout->height);
        return Bitmap{};
    }
    const std::span<const unsigned char> profile = colourProfile(tiff.get());
    layout->wide = layout->rgb && layout->bits == 16 && !profile.empty();
    const bool turned = mendTurnsQuarter(FIF_TIFF, bytes);
    const unsigned storedWidth = turned ? height : width, storedHeight = turned ? width : height;
    std::optional<Bitmap> stored =
        layout->wide ? reducedRows<std::uint16_t>(tiff.get(), *layout, storedWidth, storedHeight)
                     : reducedRows<unsigned char>(tiff.get(), *layout, storedWidth, storedHeight);
    if (!stored || !*stored) {
        return stored;
    }
    Bitmap shown = mendBitmap(FIF_TIFF, bytes, std::move(*stored));
    if (!shown) {
        return std::nullopt;
    }
    attachProfile(shown.get(), profile);
    return shown;
}

} // namespace decoder
