// Every format variant ImageMagick writes means the same colours to us: one table of
// small fixtures, made here by hand or by FreeImage where it writes them correctly, each
// decoded through FreeImage, the format mends and the conversion to 8-bit channels.
#include "decode.h"
#include "fidelity_decode.h"
#include "fixtures.h"

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

using Rgba = std::array<int, 4>;

// Five columns make every row layout pad its rows; three rows keep the corners apart.
constexpr int width = 5;
constexpr int height = 3;

// What a fixture is made from: its four corners, every other pixel the middle colour.
struct Picture {
    Rgba topLeft, topRight, bottomLeft, bottomRight, middle;

    Rgba at(int x, int y) const {
        const bool left = x == 0, right = x == width - 1, top = y == 0, bottom = y == height - 1;
        if (top && (left || right)) {
            return left ? topLeft : topRight;
        }
        if (bottom && (left || right)) {
            return left ? bottomLeft : bottomRight;
        }
        return middle;
    }
};

// Every channel differs between the corners and from its neighbours, so a flip, a mirror
// or swapped channels show; the values between 0 and 255 show a stretch of the range.
constexpr Picture mixed{
    {255, 51, 0, 255}, {0, 255, 153, 204}, {204, 0, 255, 102}, {51, 153, 204, 0}, {102, 102, 102, 255}};
// libwebp's encoder drops the colour of invisible pixels: every pixel here shows a little.
constexpr Picture translucent{
    {255, 51, 0, 255}, {0, 255, 153, 204}, {204, 0, 255, 102}, {51, 153, 204, 51}, {102, 102, 102, 255}};
// RGB565 holds full and empty channels exactly.
constexpr Picture fullOrEmpty{
    {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}, {0, 255, 255, 255}};
// Linear light: 0.25 and 0.5 are 137 and 188 on the sRGB curve (ImageMagick shows one less).
constexpr Picture linearLight{
    {255, 137, 0, 255}, {0, 255, 188, 255}, {188, 0, 255, 255}, {137, 188, 255, 255}, {137, 137, 137, 255}};

// Two bits a sample hold four greys.
constexpr Picture fourGreys{
    {255, 255, 255, 255}, {0, 0, 0, 255}, {170, 170, 170, 255}, {85, 85, 85, 255}, {170, 170, 170, 255}};

unsigned char byteOf(int value) { return static_cast<unsigned char>(value); }

void appendLittle(Bytes& bytes, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) {
        bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
}

void appendFloat(Bytes& bytes, float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    appendLittle(bytes, bits, 4);
}

void padToFour(Bytes& bytes, std::size_t rowStart) {
    while ((bytes.size() - rowStart) % 4 != 0) {
        bytes.push_back(0);
    }
}

// --- BMP, written by hand: FreeImage writes only V3 headers ---------------------------

constexpr std::uint32_t bmpRgb = 0, bmpRle8 = 1, bmpBitFields = 3;

struct BmpLayout {
    std::uint32_t infoSize; // 40 (V3), 108 (V4), 124 (V5)
    unsigned bitCount;
    std::uint32_t compression;
    std::array<std::uint32_t, 4> masks; // red, green, blue, alpha; in V4 and V5 headers
};

Bytes bmpFile(const BmpLayout& layout, const Bytes& palette, const Bytes& pixels) {
    const std::uint32_t pixelsAt = 14 + layout.infoSize + static_cast<std::uint32_t>(palette.size());
    Bytes bytes{'B', 'M'};
    appendLittle(bytes, pixelsAt + static_cast<std::uint32_t>(pixels.size()), 4);
    appendLittle(bytes, 0, 4);
    appendLittle(bytes, pixelsAt, 4);
    appendLittle(bytes, layout.infoSize, 4);
    appendLittle(bytes, width, 4);
    appendLittle(bytes, height, 4); // positive: bottom row first
    appendLittle(bytes, 1, 2);
    appendLittle(bytes, layout.bitCount, 2);
    appendLittle(bytes, layout.compression, 4);
    appendLittle(bytes, static_cast<std::uint32_t>(pixels.size()), 4);
    appendLittle(bytes, 2835, 4); // 72 dpi
    appendLittle(bytes, 2835, 4);
    appendLittle(bytes, static_cast<std::uint32_t>(palette.size() / 4), 4);
    appendLittle(bytes, 0, 4);
    if (layout.infoSize > 40) {
        for (const std::uint32_t mask : layout.masks) {
            appendLittle(bytes, mask, 4);
        }
        appendLittle(bytes, 0x73524742, 4); // colour space 'sRGB'
        bytes.resize(14 + layout.infoSize, 0);
    }
    bytes.insert(bytes.end(), palette.begin(), palette.end());
    bytes.insert(bytes.end(), pixels.begin(), pixels.end());
    return bytes;
}

// Rows bottom first, each padded to four bytes; appendPixel writes one pixel.
Bytes bmpRows(const Picture& picture, const std::function<void(Bytes&, const Rgba&)>& appendPixel) {
    Bytes bytes;
    for (int y = height - 1; y >= 0; --y) {
        const std::size_t rowStart = bytes.size();
        for (int x = 0; x < width; ++x) {
            appendPixel(bytes, picture.at(x, y));
        }
        padToFour(bytes, rowStart);
    }
    return bytes;
}

void appendBgr(Bytes& bytes, const Rgba& c) { bytes.insert(bytes.end(), {byteOf(c[2]), byteOf(c[1]), byteOf(c[0])}); }

// As ImageMagick writes a BMP by default.
Bytes bmpV5() { return bmpFile({124, 24, bmpRgb, {}}, {}, bmpRows(mixed, appendBgr)); }

Bytes bmpV4Alpha() {
    return bmpFile({108, 32, bmpBitFields, {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000}}, {},
                   bmpRows(mixed, [](Bytes& bytes, const Rgba& c) {
                       appendLittle(bytes, static_cast<std::uint32_t>(c[3]) << 24 | c[0] << 16 | c[1] << 8 | c[2], 4);
                   }));
}

// As ImageMagick writes it (-define bmp:subtype=RGB565): a V5 header with bit fields.
Bytes bmpRgb565() {
    return bmpFile({124, 16, bmpBitFields, {0xf800, 0x07e0, 0x001f, 0}}, {},
                   bmpRows(fullOrEmpty, [](Bytes& bytes, const Rgba& c) {
                       appendLittle(bytes, (c[0] >> 3) << 11 | (c[1] >> 2) << 5 | c[2] >> 3, 2);
                   }));
}

// As ImageMagick writes RLE8 (BMP3:, -compress RLE): every row, the last one too, ends
// with an end-of-line escape before the end of the bitmap. Palette: middle, then the
// corners; the middle row is an absolute run (padded to even length) and a repeat run.
Bytes bmpRle8Picture() {
    Bytes palette;
    for (const Rgba& c : {mixed.middle, mixed.topLeft, mixed.topRight, mixed.bottomLeft, mixed.bottomRight}) {
        appendBgr(palette, c);
        palette.push_back(0);
    }
    const Bytes pixels{1, 3, 3, 0, 1, 4, 0, 0,       // bottom row: bottom left, 3 x middle, bottom right
                       0, 3, 0, 0, 0, 0, 2, 0, 0, 0, // absolute run of 3, repeat run of 2
                       1, 1, 3, 0, 1, 2, 0, 0,       // top row
                       0, 1};                        // end of bitmap
    return bmpFile({40, 8, bmpRle8, {}}, palette, pixels);
}

// --- TGA, written by hand -----------------------------------------------------------

enum class TgaKind { colourMapped, trueColour, trueColourRle };
constexpr unsigned tgaRightOrigin = 0x10, tgaTopOrigin = 0x20;

// The pixels in the order the origin bits say they are stored.
std::vector<Rgba> tgaStoredOrder(const Picture& picture, unsigned origin) {
    std::vector<Rgba> stored;
    for (int row = 0; row < height; ++row) {
        const int y = origin & tgaTopOrigin ? row : height - 1 - row;
        for (int column = 0; column < width; ++column) {
            stored.push_back(picture.at(origin & tgaRightOrigin ? width - 1 - column : column, y));
        }
    }
    return stored;
}

// Run packets for repeats, raw packets of one pixel otherwise; no packet crosses a row.
Bytes tgaRunLengths(const std::vector<Rgba>& stored) {
    Bytes bytes;
    for (std::size_t at = 0; at < stored.size();) {
        std::size_t run = 1;
        while ((at + run) % width != 0 && stored[at + run] == stored[at]) {
            ++run;
        }
        bytes.push_back(byteOf(run > 1 ? 0x80 | (run - 1) : 0));
        appendBgr(bytes, stored[at]);
        at += run;
    }
    return bytes;
}

Bytes tgaFile(TgaKind kind, unsigned origin) {
    const std::vector<Rgba> stored = tgaStoredOrder(mixed, origin);
    const bool mapped = kind == TgaKind::colourMapped;
    const std::vector<Rgba> map{mixed.middle, mixed.topLeft, mixed.topRight, mixed.bottomLeft, mixed.bottomRight};
    Bytes bytes{0, byteOf(mapped), byteOf(mapped ? 1 : kind == TgaKind::trueColour ? 2 : 10)};
    appendLittle(bytes, 0, 2);                       // first map entry
    appendLittle(bytes, mapped ? map.size() : 0, 2); // map entries
    bytes.push_back(mapped ? 24 : 0);                // bits per map entry
    appendLittle(bytes, 0, 4);                       // x and y origin
    appendLittle(bytes, width, 2);
    appendLittle(bytes, height, 2);
    bytes.insert(bytes.end(), {byteOf(mapped ? 8 : 24), byteOf(origin)});
    if (mapped) {
        for (const Rgba& c : map) {
            appendBgr(bytes, c);
        }
        for (const Rgba& c : stored) {
            bytes.push_back(byteOf(std::find(map.begin(), map.end(), c) - map.begin()));
        }
    } else if (kind == TgaKind::trueColour) {
        for (const Rgba& c : stored) {
            appendBgr(bytes, c);
        }
    } else {
        const Bytes runs = tgaRunLengths(stored);
        bytes.insert(bytes.end(), runs.begin(), runs.end());
    }
    return bytes;
}

// --- TIFF and PAM, written by hand: FreeImage writes no orientation, no 12- or 2-bit
// samples, and no PAM ------------------------------------------------------------------

constexpr unsigned tiffMinIsWhite = 0, tiffMinIsBlack = 1, tiffRgb = 2;

struct TiffLayout {
    int bits;
    int samples; // the last of two or four is alpha
    unsigned photometric;
    unsigned orientation; // 1 to 8: how the stored rows are shown
};

// Where stored pixel (x, y) of a width x height raster is shown, as TIFF's Orientation
// tag (and Exif's) says.
std::pair<int, int> shownAt(unsigned orientation, int x, int y, int storedWidth, int storedHeight) {
    const int right = storedWidth - 1 - x, bottom = storedHeight - 1 - y;
    switch (orientation) {
    case 2: return {right, y};
    case 3: return {right, bottom};
    case 4: return {x, bottom};
    case 5: return {y, x};
    case 6: return {storedHeight - 1 - y, x};
    case 7: return {storedHeight - 1 - y, right};
    case 8: return {y, right};
    default: return {x, y};
    }
}

// A channel of a byte at `bits` bits; exact for the pictures' values.
unsigned sampleOf(int byte, int bits) { return static_cast<unsigned>(byte * ((1 << bits) - 1) / 255); }

// Samples packed from each byte's high bit on, every row starting on a byte.
class BitPacker {
public:
    void put(unsigned value, int bits) {
        for (int bit = bits - 1; bit >= 0; --bit) {
            if (used % 8 == 0) {
                bytes.push_back(0);
            }
            bytes.back() |= static_cast<unsigned char>(((value >> bit) & 1) << (7 - used % 8));
            ++used;
        }
    }
    void endRow() { used = 0; }
    Bytes bytes;

private:
    int used = 0;
};

Bytes tiffPixels(const Picture& picture, const TiffLayout& layout, int storedWidth, int storedHeight) {
    BitPacker packer;
    for (int y = 0; y < storedHeight; ++y) {
        for (int x = 0; x < storedWidth; ++x) {
            const auto [shownX, shownY] = shownAt(layout.orientation, x, y, storedWidth, storedHeight);
            const Rgba c = picture.at(shownX, shownY);
            const bool grey = layout.samples <= 2;
            for (int s = 0; s < layout.samples; ++s) {
                const bool alpha = s == (grey ? 1 : 3);
                const int byte = alpha ? c[3] : grey ? c[0] : c[s];
                const unsigned sample = sampleOf(byte, layout.bits);
                packer.put(layout.photometric == tiffMinIsWhite && !alpha ? (1u << layout.bits) - 1 - sample : sample,
                           layout.bits);
            }
        }
        packer.endRow();
    }
    return packer.bytes;
}

// A little-endian TIFF of one uncompressed strip; claimedWidth and claimedHeight, where
// not 0, replace the stored size in its directory.
Bytes tiffFile(const Picture& picture, const TiffLayout& layout, std::uint32_t claimedWidth = 0,
               std::uint32_t claimedHeight = 0) {
    const bool quarterTurned = layout.orientation >= 5;
    const int storedWidth = quarterTurned ? height : width, storedHeight = quarterTurned ? width : height;
    const Bytes pixels = tiffPixels(picture, layout, storedWidth, storedHeight);
    Bytes bytes{'I', 'I', 42, 0};
    const auto bitsAt = static_cast<std::uint32_t>(8 + pixels.size() + pixels.size() % 2);
    const std::uint32_t directoryAt = bitsAt + 8;
    appendLittle(bytes, directoryAt, 4);
    bytes.insert(bytes.end(), pixels.begin(), pixels.end());
    bytes.resize(bitsAt, 0);
    for (int s = 0; s < 4; ++s) {
        appendLittle(bytes, static_cast<std::uint32_t>(layout.bits), 2);
    }
    const bool alpha = layout.samples == 2 || layout.samples == 4;
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count, value;
    };
    constexpr std::uint16_t shortType = 3, longType = 4;
    std::vector<Entry> entries{
        {256, longType, 1, claimedWidth ? claimedWidth : static_cast<std::uint32_t>(storedWidth)},
        {257, longType, 1, claimedHeight ? claimedHeight : static_cast<std::uint32_t>(storedHeight)},
        {258, shortType, static_cast<std::uint32_t>(layout.samples),
         layout.samples <= 2 ? static_cast<std::uint32_t>(layout.bits * (layout.samples == 2 ? 0x10001 : 1)) : bitsAt},
        {259, shortType, 1, 1}, // no compression
        {262, shortType, 1, layout.photometric},
        {273, longType, 1, 8},
        {274, shortType, 1, layout.orientation},
        {277, shortType, 1, static_cast<std::uint32_t>(layout.samples)},
        {278, longType, 1, static_cast<std::uint32_t>(storedHeight)},
        {279, longType, 1, static_cast<std::uint32_t>(pixels.size())},
        {284, shortType, 1, 1}, // samples of a pixel together
    };
    if (alpha) {
        entries.push_back({338, shortType, 1, 2}); // unassociated alpha
    }
    appendLittle(bytes, static_cast<std::uint32_t>(entries.size()), 2);
    for (const Entry& entry : entries) {
        appendLittle(bytes, entry.tag, 2);
        appendLittle(bytes, entry.type, 2);
        appendLittle(bytes, entry.count, 4);
        appendLittle(bytes, entry.value, 4);
    }
    appendLittle(bytes, 0, 4); // no next directory
    return bytes;
}

// A PAM of `depth` samples a pixel (grey, grey and alpha, RGB, RGBA) at maxval 255 or 65535.
Bytes pamFile(const Picture& picture, int depth, unsigned maxval, const std::string& size = "") {
    static const std::map<int, std::string> tupleTypes{
        {1, "GRAYSCALE"}, {2, "GRAYSCALE_ALPHA"}, {3, "RGB"}, {4, "RGB_ALPHA"}};
    const std::string header =
        "P7\n# written by hand\n" +
        (size.empty() ? "WIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) : size) + "\nDEPTH " +
        std::to_string(depth) + "\nMAXVAL " + std::to_string(maxval) + "\nTUPLTYPE " + tupleTypes.at(depth) +
        "\nENDHDR\n";
    Bytes bytes(header.begin(), header.end());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgba c = picture.at(x, y);
            for (int s = 0; s < depth; ++s) {
                const int byte = depth <= 2 ? c[s == 0 ? 0 : 3] : c[s];
                if (maxval > 255) {
                    const unsigned sample = static_cast<unsigned>(byte) * 257;
                    bytes.insert(bytes.end(),
                                 {byteOf(static_cast<int>(sample >> 8)), byteOf(static_cast<int>(sample & 0xff))});
                } else {
                    bytes.push_back(byteOf(byte));
                }
            }
        }
    }
    return bytes;
}

// --- Floating point ---------------------------------------------------------------------

// The value a float TIFF or PFM stores for a byte: full and empty channels lie beyond
// 0..1 so the clamping shows, the others are byte / 255.
float storedFloat(int byte) { return byte == 255 ? 1.5f : byte == 0 ? -0.5f : static_cast<float>(byte) / 255.0f; }

// The linear light shown as the byte: 2.0 beyond white so the clamping shows.
float linearFor(int byte) {
    static const std::map<int, float> linear{{0, 0.0f}, {137, 0.25f}, {188, 0.5f}, {255, 2.0f}};
    return linear.at(byte);
}

// A PFM: little-endian (negative scale), rows bottom first.
Bytes pfmFile() {
    const std::string header = "PF\n" + std::to_string(width) + " " + std::to_string(height) + "\n-1.0\n";
    Bytes bytes(header.begin(), header.end());
    for (int y = height - 1; y >= 0; --y) {
        for (int x = 0; x < width; ++x) {
            for (int channel = 0; channel < 3; ++channel) {
                appendFloat(bytes, storedFloat(mixed.at(x, y)[channel]));
            }
        }
    }
    return bytes;
}

// --- Written by FreeImage -----------------------------------------------------------

// A picture of the given type, each pixel set by setPixel(row, x, colour), saved to memory.
template <typename Pixel>
Bytes savedByFreeImage(FREE_IMAGE_FORMAT format, FREE_IMAGE_TYPE type, int flags, const Picture& picture,
                       const std::function<Pixel(const Rgba&)>& pixelFor) {
    FIBITMAP* bitmap = FreeImage_AllocateT(type, width, height, 8 * sizeof(Pixel));
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<Pixel*>(FreeImage_GetScanLine(bitmap, height - 1 - y));
        for (int x = 0; x < width; ++x) {
            row[x] = pixelFor(picture.at(x, y));
        }
    }
    Bytes bytes = savedToMemory(format, bitmap, flags);
    FreeImage_Unload(bitmap);
    return bytes;
}

Bytes floatTiff() {
    return savedByFreeImage<FIRGBF>(FIF_TIFF, FIT_RGBF, TIFF_NONE, mixed, [](const Rgba& c) {
        return FIRGBF{storedFloat(c[0]), storedFloat(c[1]), storedFloat(c[2])};
    });
}

Bytes linearLightFile(FREE_IMAGE_FORMAT format, int flags) {
    return savedByFreeImage<FIRGBF>(format, FIT_RGBF, flags, linearLight, [](const Rgba& c) {
        return FIRGBF{linearFor(c[0]), linearFor(c[1]), linearFor(c[2])};
    });
}

FIRGB16 sixteenBits(const Rgba& c) {
    return FIRGB16{static_cast<WORD>(c[0] * 257), static_cast<WORD>(c[1] * 257), static_cast<WORD>(c[2] * 257)};
}

Bytes sixteenBitFile(FREE_IMAGE_FORMAT format) {
    return savedByFreeImage<FIRGB16>(format, FIT_RGB16, 0, mixed, sixteenBits);
}

// A 16-bit PGM (big-endian samples) of the red channel.
Bytes sixteenBitPgm() {
    const std::string header = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n65535\n";
    Bytes bytes(header.begin(), header.end());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const unsigned sample = mixed.at(x, y)[0] * 257;
            bytes.insert(bytes.end(), {byteOf(sample >> 8), byteOf(sample & 0xff)});
        }
    }
    return bytes;
}

Bytes losslessWebp() {
    return savedByFreeImage<RGBTRIPLE>(FIF_WEBP, FIT_BITMAP, WEBP_LOSSLESS, mixed, [](const Rgba& c) {
        RGBTRIPLE pixel{};
        pixel.rgbtRed = byteOf(c[0]);
        pixel.rgbtGreen = byteOf(c[1]);
        pixel.rgbtBlue = byteOf(c[2]);
        return pixel;
    });
}

// With alpha: libwebp's own decoding keeps it apart from the colours.
Bytes losslessWebpWithAlpha() {
    return savedByFreeImage<RGBQUAD>(FIF_WEBP, FIT_BITMAP, WEBP_LOSSLESS, translucent, [](const Rgba& c) {
        RGBQUAD pixel{};
        pixel.rgbRed = byteOf(c[0]);
        pixel.rgbGreen = byteOf(c[1]);
        pixel.rgbBlue = byteOf(c[2]);
        pixel.rgbReserved = byteOf(c[3]);
        return pixel;
    });
}

// --- The table ----------------------------------------------------------------------

Picture greyOfRed(const Picture& p, bool keepAlpha = false) {
    const auto grey = [&](const Rgba& c) { return Rgba{c[0], c[0], c[0], keepAlpha ? c[3] : 255}; };
    return {grey(p.topLeft), grey(p.topRight), grey(p.bottomLeft), grey(p.bottomRight), grey(p.middle)};
}

struct FidelityCase {
    std::string name;
    std::function<Bytes()> fixture;
    Picture expected;
    int channels;
};

std::ostream& operator<<(std::ostream& out, const FidelityCase& c) { return out << c.name; }

std::function<Bytes()> tiffOf(const Picture& picture, TiffLayout layout) {
    return [=] { return tiffFile(picture, layout); };
}

std::function<Bytes()> pamOf(int depth, unsigned maxval) {
    return [=] { return pamFile(mixed, depth, maxval); };
}

// Every orientation, on a picture stored 3 x 5 where the tag turns it a quarter.
std::vector<FidelityCase> orientedTiffCases() {
    std::vector<FidelityCase> cases;
    for (unsigned orientation = 1; orientation <= 8; ++orientation) {
        cases.push_back(
            {"TiffOrientation" + std::to_string(orientation), tiffOf(mixed, {8, 3, tiffRgb, orientation}), mixed, 3});
    }
    return cases;
}

const std::vector<FidelityCase> uncommonDepthCases{
    {"Tiff12BitGrey", tiffOf(mixed, {12, 1, tiffMinIsBlack, 1}), greyOfRed(mixed), 1},
    {"Tiff12BitRgb", tiffOf(mixed, {12, 3, tiffRgb, 1}), mixed, 3},
    {"Tiff12BitRgba", tiffOf(mixed, {12, 4, tiffRgb, 1}), mixed, 4},
    {"Tiff12BitGreyAlpha", tiffOf(mixed, {12, 2, tiffMinIsBlack, 1}), greyOfRed(mixed, true), 4},
    {"Tiff12BitRgbRightTop", tiffOf(mixed, {12, 3, tiffRgb, 6}), mixed, 3},
    {"Tiff2BitGrey", tiffOf(fourGreys, {2, 1, tiffMinIsBlack, 1}), fourGreys, 1},
    {"Tiff2BitGreyMinIsWhite", tiffOf(fourGreys, {2, 1, tiffMinIsWhite, 1}), fourGreys, 1},
    {"PamGrey", pamOf(1, 255), greyOfRed(mixed), 1},
    {"PamGreyAlpha", pamOf(2, 255), greyOfRed(mixed, true), 4},
    {"PamRgb", pamOf(3, 255), mixed, 3},
    {"PamRgba", pamOf(4, 255), mixed, 4},
    {"PamGrey16Bit", pamOf(1, 65535), greyOfRed(mixed), 1},
    {"PamRgba16Bit", pamOf(4, 65535), mixed, 4},
};

std::vector<FidelityCase> joined(std::vector<FidelityCase> cases, const std::vector<FidelityCase>& more) {
    cases.insert(cases.end(), more.begin(), more.end());
    return cases;
}

const std::vector<FidelityCase> commonCases{
    {"BmpV5Default", bmpV5, mixed, 3},
    {"BmpV4Alpha", bmpV4Alpha, mixed, 4},
    {"BmpRgb565", bmpRgb565, fullOrEmpty, 3},
    {"BmpRle8", bmpRle8Picture, mixed, 3},
    {"FloatTiff", floatTiff, mixed, 3},
    {"Pfm", pfmFile, mixed, 3},
    {"OpenExrHalf", [] { return linearLightFile(FIF_EXR, EXR_DEFAULT); }, linearLight, 3},
    {"RadianceHdr", [] { return linearLightFile(FIF_HDR, HDR_DEFAULT); }, linearLight, 3},
    // Read right before any mend: they keep it. FreeImage orients TGAs by their origin
    // bits, as netpbm does and as ImageMagick does with -auto-orient.
    {"TgaColourMappedBottomLeft", [] { return tgaFile(TgaKind::colourMapped, 0); }, mixed, 3},
    {"TgaColourMappedTopLeft", [] { return tgaFile(TgaKind::colourMapped, tgaTopOrigin); }, mixed, 3},
    {"TgaTrueColourBottomLeft", [] { return tgaFile(TgaKind::trueColour, 0); }, mixed, 3},
    {"TgaTrueColourTopLeft", [] { return tgaFile(TgaKind::trueColour, tgaTopOrigin); }, mixed, 3},
    {"TgaTrueColourBottomRight", [] { return tgaFile(TgaKind::trueColour, tgaRightOrigin); }, mixed, 3},
    {"TgaRleBottomLeft", [] { return tgaFile(TgaKind::trueColourRle, 0); }, mixed, 3},
    {"TgaRleTopLeft", [] { return tgaFile(TgaKind::trueColourRle, tgaTopOrigin); }, mixed, 3},
    {"Png16Bit", [] { return sixteenBitFile(FIF_PNG); }, mixed, 3},
    {"Tiff16Bit", [] { return sixteenBitFile(FIF_TIFF); }, mixed, 3},
    {"Pgm16Bit", sixteenBitPgm, greyOfRed(mixed), 3},
    {"WebpLossless", losslessWebp, mixed, 3},
    {"WebpLosslessAlpha", losslessWebpWithAlpha, translucent, 4},
};

const std::vector<FidelityCase> fidelityCases = joined(joined(commonCases, orientedTiffCases()), uncommonDepthCases);

class FormatFidelity : public testing::TestWithParam<FidelityCase> {};

Rgba pixelAt(const DecodedPicture& picture, int x, int y) {
    const unsigned char* pixel = picture.pixels.data() + (y * picture.width + x) * picture.channels;
    if (picture.channels == 1) {
        return {pixel[0], pixel[0], pixel[0], 255};
    }
    return {pixel[0], pixel[1], pixel[2], picture.channels == 4 ? pixel[3] : 255};
}

TEST_P(FormatFidelity, SizeChannelsAndCornersAsMade) {
    const FidelityCase& c = GetParam();
    const Bytes fixture = c.fixture();
    ASSERT_FALSE(fixture.empty());
    const DecodedPicture decoded = decodeForFidelity(fixture);
    ASSERT_FALSE(decoded.pixels.empty()) << "not decoded";
    EXPECT_EQ(decoded.width, width);
    EXPECT_EQ(decoded.height, height);
    ASSERT_EQ(decoded.channels, c.channels);
    const auto opaqueUnlessAlpha = [&](Rgba colour) {
        if (c.channels == 3) {
            colour[3] = 255;
        }
        return colour;
    };
    EXPECT_EQ(pixelAt(decoded, 0, 0), opaqueUnlessAlpha(c.expected.topLeft)) << "top left";
    EXPECT_EQ(pixelAt(decoded, width - 1, 0), opaqueUnlessAlpha(c.expected.topRight)) << "top right";
    EXPECT_EQ(pixelAt(decoded, 0, height - 1), opaqueUnlessAlpha(c.expected.bottomLeft)) << "bottom left";
    EXPECT_EQ(pixelAt(decoded, width - 1, height - 1), opaqueUnlessAlpha(c.expected.bottomRight)) << "bottom right";
}

// The size as shown and the channels, from the header alone, are what the decode gives.
TEST_P(FormatFidelity, HeaderAgreesWithDecode) {
    const Bytes fixture = GetParam().fixture();
    const decoder::protocol::Reply header = decoder::readHeader(fixture, "");
    ASSERT_EQ(header.outcome, decoder::protocol::Outcome::done) << decoder::protocol::messageOf(header);
    const DecodedPicture decoded = decodeForFidelity(fixture);
    EXPECT_EQ(header.width, decoded.width);
    EXPECT_EQ(header.height, decoded.height);
    EXPECT_EQ(header.channels, decoded.channels);
}

// The BMP mends read the header's offsets and walk the RLE stream: cut short anywhere,
// a file fails to decode or decodes whole, and nothing is read past its end (ASan).
TEST(FormatFidelityMends, BmpsCutShortFailOrDecodeWhole) {
    for (const auto& fixture : {bmpV5, bmpV4Alpha, bmpRgb565, bmpRle8Picture}) {
        const Bytes bytes = fixture();
        for (std::size_t size = 0; size < bytes.size(); ++size) {
            const DecodedPicture decoded = decodeForFidelity(std::span(bytes.data(), size));
            EXPECT_TRUE(decoded.pixels.empty() || (decoded.width == width && decoded.height == height)) << size;
        }
    }
}

// Our own TIFF and PAM readers, cut short anywhere: a file fails to decode or decodes
// whole, and nothing is read past its end (ASan).
TEST(FormatFidelityOwnReaders, FilesCutShortFailOrDecodeWhole) {
    for (const Bytes& bytes : {tiffFile(mixed, {12, 3, tiffRgb, 6}), tiffFile(fourGreys, {2, 1, tiffMinIsBlack, 1}),
                               pamFile(mixed, 2, 255), pamFile(mixed, 4, 65535)}) {
        for (std::size_t size = 0; size < bytes.size(); ++size) {
            const DecodedPicture decoded = decodeForFidelity(std::span(bytes.data(), size));
            EXPECT_TRUE(decoded.pixels.empty() || decoded.width * decoded.height == width * height) << size;
        }
    }
}

// A PAM is known by its first line whatever its name; by a .pam name only where
// FreeImage knows none of its bytes.
TEST(FormatFidelityOwnReaders, PamIsFoundByContentElseByName) {
    const Bytes pam = pamFile(mixed, 3, 255);
    EXPECT_EQ(decoder::readHeader(pam, "picture.png").format, 1002);
    const decoder::protocol::Reply garbled = decoder::readHeader(Bytes{'P', '8', '\n'}, "picture.PAM");
    EXPECT_EQ(decoder::protocol::messageOf(garbled), "not a PAM: its first line is not P7");
    const Bytes pgm = sixteenBitPgm();
    EXPECT_EQ(decoder::readHeader(pgm, "picture.pam").format, decoder::formatOf(pgm, ""));
}

struct RefusedCase {
    std::string name;
    Bytes bytes;
    std::string headerMessage; // empty: the header is read
    std::string decodeFailure;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class RefusedFile : public testing::TestWithParam<RefusedCase> {};

// Sizes over the limit are refused before anything is allocated for them, in the
// limit's own words; pixels that end early fail the decode, not the header.
TEST_P(RefusedFile, FailsWithItsReason) {
    const RefusedCase& c = GetParam();
    const decoder::protocol::Reply header = decoder::readHeader(c.bytes, "");
    if (c.headerMessage.empty()) {
        EXPECT_EQ(header.outcome, decoder::protocol::Outcome::done) << decoder::protocol::messageOf(header);
    } else {
        EXPECT_EQ(header.outcome, decoder::protocol::Outcome::failed);
        EXPECT_EQ(decoder::protocol::messageOf(header), c.headerMessage);
    }
    std::string failure;
    EXPECT_FALSE(decoder::decodePicture(c.bytes, "", 0, 0, failure));
    EXPECT_EQ(failure, c.decodeFailure);
}

const std::string overLimit = decoder::protocol::overLimit(100000, 100000);

Bytes pamCutInPixels() {
    Bytes bytes = pamFile(mixed, 3, 255);
    bytes.pop_back();
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    OwnReaders, RefusedFile,
    testing::Values(
        RefusedCase{"PamOverLimit", pamFile(mixed, 3, 255, "WIDTH 100000\nHEIGHT 100000"), overLimit, overLimit},
        RefusedCase{"Tiff12BitOverLimit", tiffFile(mixed, {12, 3, tiffRgb, 1}, 100000, 100000), overLimit, overLimit},
        RefusedCase{"PamPixelsEndEarly", pamCutInPixels(), "", "the PAM's pixels end early: 44 of 45 bytes"},
        RefusedCase{"PamWithoutEnd", Bytes{'P', '7', '\n', 'W', 'I', 'D', 'T', 'H', ' ', '5', '\n'},
                    "the PAM header ends without ENDHDR", "the PAM header ends without ENDHDR"},
        RefusedCase{"PamCmyk",
                    [] {
                        const std::string text =
                            "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n....";
                        return Bytes(text.begin(), text.end());
                    }(),
                    "PAM tuple type CMYK with depth 4 is not read", "PAM tuple type CMYK with depth 4 is not read"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Formats, FormatFidelity, testing::ValuesIn(fidelityCases),
                         [](const testing::TestParamInfo<FidelityCase>& info) { return info.param.name; });

} // namespace
