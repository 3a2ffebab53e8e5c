// Where FreeImage 3.18 reads a file differently from the reference tools (ImageMagick,
// libvips), the file's bytes or the decoded picture are mended here, one mend per fault.
#include "formatMends.h"

#include "colour.h"
#include "pngChunks.h"
#include "tiffBytes.h"
#include "tiffSamples.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace decoder {

namespace {

std::uint32_t little32(std::span<const unsigned char> bytes, std::size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

unsigned little16(std::span<const unsigned char> bytes, std::size_t at) { return bytes[at] | bytes[at + 1] << 8; }

void putLittle32(std::vector<unsigned char>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

// Offsets in a BMP's file header and its info header that follows it.
constexpr std::size_t bmpFileSizeAt = 2;
constexpr std::size_t bmpPixelOffsetAt = 10;
constexpr std::size_t bmpInfoAt = 14;
constexpr std::size_t bmpInfoSizeAt = 14;
constexpr std::size_t bmpBitCountAt = 28;
constexpr std::size_t bmpCompressionAt = 30;
constexpr std::size_t bmpImageSizeAt = 34;
constexpr std::size_t bmpColoursUsedAt = 46;
constexpr std::uint32_t bmpV3InfoSize = 40;
constexpr std::size_t bmpV3MasksSize = 12; // red, green and blue masks after a V3 header
constexpr std::uint32_t bmpRle8 = 1;
constexpr std::uint32_t bmpBitFields = 3;

// The BITMAPV4 and V5 headers (108 and 124 bytes) and Adobe's V2 and V3 (52, 56)
// are the V3 header followed by the colour masks and colour-space fields.
bool hasLongBmpHeader(std::span<const unsigned char> bytes) {
    if (bytes.size() < bmpInfoAt + bmpV3InfoSize + bmpV3MasksSize) {
        return false;
    }
    const std::uint32_t size = little32(bytes, bmpInfoSizeAt);
    return size == 52 || size == 56 || size == 108 || size == 124;
}

// ImageMagick writes every BMP but BMP3: and BMP2: with a V5 header, RGB565 and alpha
// ones too, and other writers use V4; FreeImage refuses any header longer than V3
// ("Invalid file format"). The same file with a V3 header: its first 40 bytes, the red,
// green and blue masks where the pixels are bit fields, the palette and the pixels. The
// colour-space fields are dropped: the pixels are taken as sRGB, as ImageMagick takes
// them unless it finds a profile.
std::optional<std::vector<unsigned char>> bmpWithV3Header(std::span<const unsigned char> bytes) {
    const std::size_t infoSize = little32(bytes, bmpInfoSizeAt);
    const std::size_t pixelsAt = little32(bytes, bmpPixelOffsetAt);
    const unsigned bitCount = little16(bytes, bmpBitCountAt);
    const std::uint32_t coloursUsed = little32(bytes, bmpColoursUsedAt);
    const std::size_t paletteEntries = coloursUsed != 0 ? coloursUsed : bitCount <= 8 ? std::size_t{1} << bitCount : 0;
    const std::size_t paletteAt = bmpInfoAt + infoSize;
    if (paletteEntries > 256 || pixelsAt < paletteAt + paletteEntries * 4 || pixelsAt > bytes.size()) {
        return std::nullopt;
    }
    const bool bitFields = little32(bytes, bmpCompressionAt) == bmpBitFields;
    std::vector<unsigned char> mended(bytes.begin(), bytes.begin() + bmpInfoAt + bmpV3InfoSize);
    putLittle32(mended, bmpInfoSizeAt, bmpV3InfoSize);
    if (bitFields) {
        mended.insert(mended.end(), bytes.begin() + bmpInfoAt + bmpV3InfoSize,
                      bytes.begin() + bmpInfoAt + bmpV3InfoSize + bmpV3MasksSize);
    }
    mended.insert(mended.end(), bytes.begin() + paletteAt, bytes.begin() + paletteAt + paletteEntries * 4);
    putLittle32(mended, bmpPixelOffsetAt, static_cast<std::uint32_t>(mended.size()));
    mended.insert(mended.end(), bytes.begin() + pixelsAt, bytes.end());
    putLittle32(mended, bmpFileSizeAt, static_cast<std::uint32_t>(mended.size()));
    return mended;
}

bool isRle8Bmp(std::span<const unsigned char> bytes) {
    return bytes.size() >= bmpInfoAt + bmpV3InfoSize && little32(bytes, bmpInfoSizeAt) == bmpV3InfoSize &&
           little16(bytes, bmpBitCountAt) == 8 && little32(bytes, bmpCompressionAt) == bmpRle8;
}

// Where an RLE8 stream's end-of-line escape is followed by the end-of-bitmap escape:
// the offset of that end-of-line, or nothing. Runs and escapes are walked in order, so
// pixel values in absolute runs are never taken for escapes.
std::optional<std::size_t> rle8EndOfLineBeforeEnd(std::span<const unsigned char> bytes, std::size_t at) {
    while (at + 1 < bytes.size()) {
        const unsigned count = bytes[at], code = bytes[at + 1];
        if (count != 0 || code > 2) { // a run, or an absolute run padded to an even length
            at += count != 0 ? 2 : 2 + code + (code & 1);
        } else if (code == 0) {
            if (at + 3 < bytes.size() && bytes[at + 2] == 0 && bytes[at + 3] == 1) {
                return at;
            }
            at += 2;
        } else if (code == 1) {
            return std::nullopt;
        } else {
            at += 4; // delta: right and down
        }
    }
    return std::nullopt;
}

// ImageMagick ends every row of an RLE8 BMP with an end-of-line escape, the last one
// too, before the end-of-bitmap escape. FreeImage takes that last end-of-line for a row
// past the picture and fails ("Error encountered while decoding RLE8 BMP data"). The end
// of the bitmap ends the line anyway, so that end-of-line is dropped.
std::optional<std::vector<unsigned char>> rle8WithoutEndOfLineBeforeEnd(std::span<const unsigned char> bytes) {
    const std::size_t pixelsAt = little32(bytes, bmpPixelOffsetAt);
    const std::optional<std::size_t> endOfLine =
        pixelsAt < bytes.size() ? rle8EndOfLineBeforeEnd(bytes, pixelsAt) : std::nullopt;
    if (!endOfLine) {
        return std::nullopt;
    }
    std::vector<unsigned char> mended(bytes.begin(), bytes.end());
    mended.erase(mended.begin() + static_cast<std::ptrdiff_t>(*endOfLine),
                 mended.begin() + static_cast<std::ptrdiff_t>(*endOfLine + 2));
    putLittle32(mended, bmpFileSizeAt, static_cast<std::uint32_t>(mended.size()));
    putLittle32(mended, bmpImageSizeAt, static_cast<std::uint32_t>(mended.size() - pixelsAt));
    return mended;
}

std::optional<std::vector<unsigned char>> mendBmpBytes(std::span<const unsigned char> bytes) {
    std::optional<std::vector<unsigned char>> mended = hasLongBmpHeader(bytes) ? bmpWithV3Header(bytes) : std::nullopt;
    const std::span<const unsigned char> current = mended ? std::span<const unsigned char>(*mended) : bytes;
    if (isRle8Bmp(current)) {
        if (auto rle = rle8WithoutEndOfLineBeforeEnd(current)) {
            return rle;
        }
    }
    return mended;
}

// FreeImage corrects grey and RGB samples of a PNG with a gAMA chunk (other than 1/2.2)
// for a 2.2 screen, and leaves a palette's colours as stored. The chunk describes the
// samples' colour space instead, applied alike to every layout as a profile
// (pngProfile.h): FreeImage reads the file without it.
std::optional<std::vector<unsigned char>> pngWithoutGamma(std::span<const unsigned char> bytes) {
    return png::withoutChunks(bytes, [bytes](std::size_t at) { return png::typeOf(bytes, at) == "gAMA"; });
}

bool isFloatPicture(FIBITMAP* bitmap) {
    const FREE_IMAGE_TYPE type = FreeImage_GetImageType(bitmap);
    return type == FIT_FLOAT || type == FIT_RGBF || type == FIT_RGBAF;
}

// Float samples to 8 bits: through the format's transfer curve, scaled by 255, clamped
// and rounded. Grey becomes 24-bit colour, RGB 24 bits, RGBA 32 bits (alpha is linear).
Bitmap floatToEightBits(FIBITMAP* floats, float (*transfer)(float)) {
    const FREE_IMAGE_TYPE type = FreeImage_GetImageType(floats);
    const unsigned width = FreeImage_GetWidth(floats), height = FreeImage_GetHeight(floats);
    const unsigned samples = type == FIT_FLOAT ? 1 : type == FIT_RGBF ? 3 : 4;
    Bitmap eight(FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), samples == 4 ? 32 : 24));
    if (!eight) {
        return nullptr;
    }
    const auto byte = [](float value) { // NaN becomes 0
        return static_cast<BYTE>(std::lround((value > 0.0f ? std::min(value, 1.0f) : 0.0f) * 255.0f));
    };
    for (unsigned y = 0; y < height; ++y) {
        const auto* source = reinterpret_cast<const float*>(FreeImage_GetScanLine(floats, static_cast<int>(y)));
        BYTE* target = FreeImage_GetScanLine(eight.get(), static_cast<int>(y));
        for (unsigned x = 0; x < width; ++x, source += samples, target += samples == 4 ? 4 : 3) {
            target[FI_RGBA_RED] = byte(transfer(source[0]));
            target[FI_RGBA_GREEN] = byte(transfer(source[samples == 1 ? 0 : 1]));
            target[FI_RGBA_BLUE] = byte(transfer(source[samples == 1 ? 0 : 2]));
            if (samples == 4) {
                target[FI_RGBA_ALPHA] = byte(source[3]);
            }
        }
    }
    return eight;
}

float asStored(float value) { return value; }

// The sRGB transfer curve, from linear light to the encoded value.
float srgbEncoded(float linear) {
    return linear <= 0.0031308f ? 12.92f * linear : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
}

using Transfer = float (*)(float);

// The formats whose float pictures the mends take to 8 bits themselves, and the curve
// they go through. Float TIFFs and PFMs hold their values on a 0..1 scale; ImageMagick
// reads them scaled by 255 and clamped. OpenEXR and Radiance HDR files hold linear light,
// which ImageMagick shows through the sRGB curve, clamped. FreeImage's generic conversion
// would stretch each picture's min..max to 0..255 instead, or tone-map it.
Transfer floatTransfer(FREE_IMAGE_FORMAT format) {
    switch (format) {
    case FIF_TIFF:
    case FIF_PFM: return asStored;
    case FIF_EXR:
    case FIF_HDR: return srgbEncoded;
    default: return nullptr;
    }
}

Bitmap floatsToEightBits(FREE_IMAGE_FORMAT format, Bitmap bitmap) {
    const Transfer transfer = floatTransfer(format);
    return transfer && isFloatPicture(bitmap.get()) ? floatToEightBits(bitmap.get(), transfer) : std::move(bitmap);
}

// The Orientation tag of a TIFF's first directory: 1 (rows as stored) where it has none.
unsigned tiffOrientation(Bytes bytes) {
    TiffSource source{bytes};
    const Tiff tiff = openTiff(source);
    return tiff ? tiffField<std::uint16_t>(tiff.get(), TIFFTAG_ORIENTATION) : ORIENTATION_TOPLEFT;
}

// FreeImage turns counter-clockwise, into a new bitmap without the colour profile.
Bitmap turned(Bitmap bitmap, double degrees) {
    Bitmap turnedBitmap(bitmap ? FreeImage_Rotate(bitmap.get(), degrees) : nullptr);
    if (turnedBitmap) {
        attachProfile(turnedBitmap.get(), profileOf(bitmap.get()));
    }
    return turnedBitmap;
}

Bitmap mirrored(Bitmap bitmap) {
    return bitmap && FreeImage_FlipHorizontal(bitmap.get()) ? std::move(bitmap) : nullptr;
}

Bitmap flipped(Bitmap bitmap) { return bitmap && FreeImage_FlipVertical(bitmap.get()) ? std::move(bitmap) : nullptr; }

// FreeImage's TIFF reader leaves the rows as stored whatever the Orientation tag says;
// ImageMagick's -auto-orient turns and mirrors them as the tag says, as Exif's does.
Bitmap orientedAsTagged(Bytes bytes, Bitmap bitmap) {
    switch (tiffOrientation(bytes)) {
    case ORIENTATION_TOPRIGHT: return mirrored(std::move(bitmap));
    case ORIENTATION_BOTRIGHT: return turned(std::move(bitmap), 180);
    case ORIENTATION_BOTLEFT: return flipped(std::move(bitmap));
    case ORIENTATION_LEFTTOP: return mirrored(turned(std::move(bitmap), -90)); // transposed
    case ORIENTATION_RIGHTTOP: return turned(std::move(bitmap), -90);
    case ORIENTATION_RIGHTBOT: return flipped(turned(std::move(bitmap), -90)); // transversed
    case ORIENTATION_LEFTBOT: return turned(std::move(bitmap), 90);
    default: return bitmap;
    }
}

bool isQuarterTurn(unsigned tiffOrientation) {
    return tiffOrientation >= ORIENTATION_LEFTTOP && tiffOrientation <= ORIENTATION_LEFTBOT;
}

} // namespace

std::optional<std::vector<unsigned char>> mendBytes(FREE_IMAGE_FORMAT format, std::span<const unsigned char> bytes) {
    switch (format) {
    case FIF_BMP: return mendBmpBytes(bytes);
    case FIF_PNG: return pngWithoutGamma(bytes);
    default: return std::nullopt;
    }
}

Bitmap readRefused(FREE_IMAGE_FORMAT format, std::span<const unsigned char> bytes) {
    return format == FIF_TIFF ? readTiffSamples(bytes) : nullptr;
}

Bitmap mendBitmap(FREE_IMAGE_FORMAT format, std::span<const unsigned char> bytes, Bitmap bitmap) {
    if (!bitmap || !FreeImage_HasPixels(bitmap.get())) { // a header read alone is left as it is
        return bitmap;
    }
    if (format == FIF_PFM) { // its rows go from the bottom up, which FreeImage ignores
        FreeImage_FlipVertical(bitmap.get());
    }
    bitmap = floatsToEightBits(format, std::move(bitmap));
    return format == FIF_TIFF && bitmap ? orientedAsTagged(bytes, std::move(bitmap)) : std::move(bitmap);
}

std::optional<unsigned> mendedChannels(FREE_IMAGE_FORMAT format, FIBITMAP* header) {
    if (!floatTransfer(format) || !isFloatPicture(header)) {
        return std::nullopt;
    }
    return FreeImage_GetImageType(header) == FIT_RGBAF ? 4 : 3;
}

bool mendTurnsQuarter(FREE_IMAGE_FORMAT format, std::span<const unsigned char> bytes) {
    return format == FIF_TIFF && isQuarterTurn(tiffOrientation(bytes));
}

} // namespace decoder
