#include "decode.h"

#include "claims.h"
#include "colour.h"
#include "fastPaths.h"
#include "formatMends.h"
#include "ownFormats.h"
#include "pngProfile.h"
#include "pngText.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace decoder {
namespace {

using protocol::failure;

int loadFlags(FREE_IMAGE_FORMAT format) { return format == FIF_JPEG ? JPEG_EXIFROTATE | JPEG_ACCURATE : 0; }

// FreeImage reads what a mend made of the bytes (a PNG without its text first), or a
// mend reads what FreeImage refuses (whole, even for a header), and the mend may correct
// the result.
Bitmap loadMended(FREE_IMAGE_FORMAT format, Bytes bytes, int flags) {
    const std::optional<std::vector<unsigned char>> textless =
        format == FIF_PNG ? withoutTextChunks(bytes) : std::nullopt;
    const Bytes shown = textless ? Bytes(*textless) : bytes;
    const std::optional<std::vector<unsigned char>> mended = mendBytes(format, shown);
    const Bytes read = mended ? Bytes(*mended) : shown;
    Bitmap loaded = load(format, read, flags);
    return mendBitmap(format, shown, loaded ? std::move(loaded) : readRefused(format, shown));
}

// 8-bit grey with a linear palette, 24-bit and 32-bit pictures are used as decoded.
bool isPlain(FIBITMAP* bitmap) {
    if (FreeImage_GetImageType(bitmap) != FIT_BITMAP) {
        return false;
    }
    switch (FreeImage_GetBPP(bitmap)) {
    case 8: return FreeImage_GetColorType(bitmap) == FIC_MINISBLACK;
    case 24:
    case 32: return true;
    default: return false;
    }
}

// FreeImage's 24/32-bit converters read only FIT_BITMAP, FIT_RGB16 and FIT_RGBA16.
Bitmap toReadableByConverters(Bitmap bitmap) {
    switch (FreeImage_GetImageType(bitmap.get())) {
    case FIT_BITMAP:
    case FIT_RGB16:
    case FIT_RGBA16: return bitmap;
    case FIT_UINT16: return Bitmap(FreeImage_ConvertTo8Bits(bitmap.get()));
    case FIT_RGBF:
    case FIT_RGBAF: return Bitmap(FreeImage_ToneMapping(bitmap.get(), FITMO_DRAGO03));
    default: return Bitmap(FreeImage_ConvertToStandardType(bitmap.get(), TRUE));
    }
}

// Leaves 1, 3 or 4 channels of 8 bits; transparency decides between RGB and RGBA.
Bitmap toEightBitChannels(Bitmap bitmap) {
    if (!bitmap || isPlain(bitmap.get())) {
        return bitmap;
    }
    const bool transparent = FreeImage_IsTransparent(bitmap.get());
    const Bitmap readable = toReadableByConverters(std::move(bitmap));
    if (!readable) {
        return nullptr;
    }
    return Bitmap(transparent ? FreeImage_ConvertTo32Bits(readable.get()) : FreeImage_ConvertTo24Bits(readable.get()));
}

// 16-bit colours are kept for a colour conversion, which reads them all and gives 8
// bits (colour.h); everything else is cut to 8 bits here.
Bitmap toChannelsToConvert(Bitmap bitmap, bool converted) {
    const FREE_IMAGE_TYPE type = bitmap ? FreeImage_GetImageType(bitmap.get()) : FIT_UNKNOWN;
    return converted && (type == FIT_RGB16 || type == FIT_RGBA16) ? std::move(bitmap)
                                                                  : toEightBitChannels(std::move(bitmap));
}

// One row from FreeImage's channel order to red first.
template <std::size_t Channels>
void copyRowRedFirst(const BYTE* source, unsigned char* target, std::size_t width) {
    for (std::size_t x = 0; x < width; ++x, source += Channels, target += Channels) {
        target[0] = source[FI_RGBA_RED];
        target[1] = source[FI_RGBA_GREEN];
        target[2] = source[FI_RGBA_BLUE];
        if constexpr (Channels == 4) {
            target[3] = source[FI_RGBA_ALPHA];
        }
    }
}

Bitmap rescaled(Bitmap bitmap, unsigned width, unsigned height, std::string& failure) {
    if (width == 0 || (FreeImage_GetWidth(bitmap.get()) == width && FreeImage_GetHeight(bitmap.get()) == height)) {
        return bitmap;
    }
    Bitmap scaled(FreeImage_Rescale(bitmap.get(), static_cast<int>(width), static_cast<int>(height), FILTER_BICUBIC));
    if (!scaled) {
        failure = "couldn't rescale to " + std::to_string(width) + "x" + std::to_string(height);
    }
    return scaled;
}

bool exifQuarterTurn(FIBITMAP* bitmap) {
    FITAG* tag = nullptr;
    if (!FreeImage_GetMetadata(FIMD_EXIF_MAIN, bitmap, "Orientation", &tag) ||
        FreeImage_GetTagType(tag) != FIDT_SHORT) {
        return false;
    }
    const auto orientation = *static_cast<const WORD*>(FreeImage_GetTagValue(tag));
    return orientation >= 5 && orientation <= 8;
}

// The size a decode shows: a header read alone is turned as the decode will be.
bool turnedLater(FREE_IMAGE_FORMAT format, Bytes bytes, FIBITMAP* header) {
    return exifQuarterTurn(header) || (!FreeImage_HasPixels(header) && mendTurnsQuarter(format, bytes));
}

// What toEightBitChannels (after the format's mend) makes of a picture, known from
// its header alone.
unsigned channelsAfterConversion(FREE_IMAGE_FORMAT format, FIBITMAP* header) {
    if (const std::optional<unsigned> mended = mendedChannels(format, header)) {
        return *mended;
    }
    if (isPlain(header)) {
        return FreeImage_GetBPP(header) / 8;
    }
    return FreeImage_IsTransparent(header) ? 4 : 3;
}

// The hint FreeImage's JPEG reader takes in its flags' upper half. libjpeg's scaled
// side is the side divided by the denominator, rounded up; FreeImage picks the
// denominator as the longer side divided by the hint, rounded down to 8, 4, 2 or 1; so
// the hint for a denominator is the longer side divided by it, rounded down (rounded
// up, an odd side would get the next finer scale). 0: full size.
int dctScaleHint(unsigned fullWidth, unsigned fullHeight, unsigned width, unsigned height) {
    for (const unsigned denominator : {8u, 4u, 2u}) {
        const unsigned scaledWidth = (fullWidth + denominator - 1) / denominator;
        const unsigned scaledHeight = (fullHeight + denominator - 1) / denominator;
        if (scaledWidth >= width && scaledHeight >= height) {
            return static_cast<int>(std::max(1u, std::max(fullWidth, fullHeight) / denominator));
        }
    }
    return 0; // full size
}

// A JPEG to be rescaled is decoded at the largest DCT scale that still covers the
// size asked for: a fraction of the time and memory of a full decode.
int jpegScaleFlags(Bytes bytes, unsigned width, unsigned height) {
    if (width == 0) {
        return 0;
    }
    const Bitmap header = loadMended(FIF_JPEG, bytes, loadFlags(FIF_JPEG) | FIF_LOAD_NOPIXELS);
    if (!header) {
        return 0;
    }
    const bool turned = exifQuarterTurn(header.get());
    const unsigned shownWidth = turned ? FreeImage_GetHeight(header.get()) : FreeImage_GetWidth(header.get());
    const unsigned shownHeight = turned ? FreeImage_GetWidth(header.get()) : FreeImage_GetHeight(header.get());
    return dctScaleHint(shownWidth, shownHeight, width, height) << 16;
}

// A decoded picture over the pixel limit is refused even where its header was not.
// FreeImage's rescale drops the colour profile: the fitted picture gets it back.
Bitmap checkedRescaled(Bitmap bitmap, unsigned width, unsigned height, std::string& failure,
                       std::span<const unsigned char> profile) {
    if (std::uint64_t{FreeImage_GetWidth(bitmap.get())} * FreeImage_GetHeight(bitmap.get()) > protocol::maxPixels) {
        failure = protocol::overLimit(FreeImage_GetWidth(bitmap.get()), FreeImage_GetHeight(bitmap.get()));
        return nullptr;
    }
    Bitmap fitted = rescaled(std::move(bitmap), width, height, failure);
    if (fitted) {
        attachProfile(fitted.get(), profile);
    }
    return fitted;
}

// FreeImage's conversions and rescale drop the profile, and its PNG reader keeps none.
std::vector<unsigned char> colourProfile(FREE_IMAGE_FORMAT format, Bytes bytes, FIBITMAP* loaded,
                                         std::string& unusable) {
    if (format != FIF_PNG) {
        return profileOf(loaded);
    }
    const bool grey = loaded && isPlain(loaded) && FreeImage_GetBPP(loaded) == 8;
    return pngColourProfile(bytes, grey ? PngPixels::grey : PngPixels::colour, unusable);
}

Bitmap freeImageDecode(FREE_IMAGE_FORMAT format, Bytes bytes, unsigned width, unsigned height, std::string& failure) {
    const int scale = format == FIF_JPEG ? jpegScaleFlags(bytes, width, height) : 0;
    Bitmap loaded = loadMended(format, bytes, loadFlags(format) | scale);
    std::string unusable;
    const std::vector<unsigned char> profile = colourProfile(format, bytes, loaded.get(), unusable);
    Bitmap bitmap = toChannelsToConvert(std::move(loaded), !profile.empty());
    if (!bitmap) {
        failure = protocol::notDecoded;
        return nullptr;
    }
    Bitmap fitted = checkedRescaled(std::move(bitmap), width, height, failure, profile);
    if (fitted && !unusable.empty()) {
        sayUnconverted(unusable);
    }
    return fitted;
}

Bitmap decodeFormat(FREE_IMAGE_FORMAT format, Bytes bytes, unsigned width, unsigned height, std::string& failure) {
    if (std::optional<Bitmap> fast = decodeFast(format, bytes, width, height, failure)) {
        return std::move(*fast);
    }
    return freeImageDecode(format, bytes, width, height, failure);
}

// Little CMS reads 16-bit samples exactly at about 0.7 µs a pixel (its own faster way
// misses by more than cutting them to 8 bits first): a picture fitted larger is cut to
// 8 bits before the conversion, as before it, well inside the helper's processor time.
constexpr std::uint64_t mostPixelsConvertedFromSixteenBits = std::uint64_t{4} << 20;

Bitmap readyToConvert(Bitmap bitmap) {
    if (!bitmap || FreeImage_GetImageType(bitmap.get()) == FIT_BITMAP ||
        std::uint64_t{FreeImage_GetWidth(bitmap.get())} * FreeImage_GetHeight(bitmap.get()) <=
            mostPixelsConvertedFromSixteenBits) {
        return bitmap;
    }
    const std::vector<unsigned char> profile = profileOf(bitmap.get());
    Bitmap cut = toEightBitChannels(std::move(bitmap));
    if (cut) {
        attachProfile(cut.get(), profile);
    }
    return cut;
}

// Once, on the pixels at the size asked; a profile that cannot be used is said where
// FreeImage's messages go, and 16-bit samples it left are cut to 8 bits.
Bitmap shownInSrgb(Bitmap decoded) {
    Bitmap bitmap = readyToConvert(std::move(decoded));
    if (bitmap) {
        if (const std::optional<std::string> refusal = convertToSrgb(bitmap)) {
            sayUnconverted(*refusal);
        }
    }
    return bitmap && FreeImage_GetImageType(bitmap.get()) != FIT_BITMAP ? toEightBitChannels(std::move(bitmap))
                                                                        : std::move(bitmap);
}

// The format when FreeImage reads it and the file's claims pass; else why not.
std::optional<FREE_IMAGE_FORMAT> checkedFormat(Bytes bytes, const std::string& name, std::string& failure) {
    const FREE_IMAGE_FORMAT format = formatOf(bytes, name);
    if (format == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(format)) {
        failure = "not a picture in a format FreeImage reads";
        return std::nullopt;
    }
    if (std::optional<std::string> refusal = refusedClaim(format, bytes)) {
        failure = std::move(*refusal);
        return std::nullopt;
    }
    return format;
}

protocol::Reply headerReply(std::int32_t format, unsigned width, unsigned height, unsigned channels) {
    if (std::uint64_t{width} * height > protocol::maxPixels) {
        return failure(protocol::overLimit(width, height));
    }
    protocol::Reply reply;
    reply.format = format;
    reply.width = width;
    reply.height = height;
    reply.channels = channels;
    reply.outcome = protocol::Outcome::done;
    return reply;
}

// Formats FreeImage does not read (ownFormats.h).
protocol::Reply ownHeader(OwnFormat format, Bytes bytes) {
    std::string why;
    const std::optional<PictureHeader> header = readOwnHeader(format, bytes, why);
    return header ? headerReply(static_cast<std::int32_t>(format), header->width, header->height, header->channels)
                  : failure(why);
}

Bitmap decodeOwn(OwnFormat format, Bytes bytes, unsigned width, unsigned height, std::string& failure) {
    Bitmap bitmap = loadOwn(format, bytes, failure);
    if (!bitmap) {
        return nullptr;
    }
    const std::vector<unsigned char> profile = profileOf(bitmap.get());
    return checkedRescaled(std::move(bitmap), width, height, failure, profile);
}

} // namespace

protocol::Reply readHeader(Bytes bytes, const std::string& name) {
    if (const std::optional<OwnFormat> own = ownFormatOf(bytes, name)) {
        return ownHeader(*own, bytes);
    }
    std::string why;
    const std::optional<FREE_IMAGE_FORMAT> format = checkedFormat(bytes, name, why);
    if (!format) {
        return failure(why);
    }
    if (const std::optional<PictureHeader> fast = readHeaderFast(*format, bytes)) {
        return headerReply(*format, fast->width, fast->height, fast->channels);
    }
    const Bitmap header = FreeImage_FIFSupportsNoPixels(*format)
                              ? loadMended(*format, bytes, loadFlags(*format) | FIF_LOAD_NOPIXELS)
                              : decodeFormat(*format, bytes, 0, 0, why);
    if (!header) {
        return failure(why.empty() ? protocol::notDecoded : why);
    }
    const bool turned = turnedLater(*format, bytes, header.get());
    const unsigned width = FreeImage_GetWidth(header.get()), height = FreeImage_GetHeight(header.get());
    return headerReply(*format, turned ? height : width, turned ? width : height,
                       channelsAfterConversion(*format, header.get()));
}

Bitmap decodePicture(Bytes bytes, const std::string& name, unsigned width, unsigned height, std::string& failure) {
    if (const std::optional<OwnFormat> own = ownFormatOf(bytes, name)) {
        return shownInSrgb(decodeOwn(*own, bytes, width, height, failure));
    }
    const std::optional<FREE_IMAGE_FORMAT> format = checkedFormat(bytes, name, failure);
    return format ? shownInSrgb(decodeFormat(*format, bytes, width, height, failure)) : nullptr;
}

Bitmap decodeWithFreeImage(Bytes bytes, const std::string& name, unsigned width, unsigned height,
                           std::string& failure) {
    const std::optional<FREE_IMAGE_FORMAT> format = checkedFormat(bytes, name, failure);
    return format ? shownInSrgb(freeImageDecode(*format, bytes, width, height, failure)) : nullptr;
}

// FreeImage keeps rows bottom-up, padded, in BGR(A) order on little-endian machines.
void copyRedFirst(FIBITMAP* bitmap, std::span<unsigned char> target) { copyRowsRedFirst(bitmap, 0, target); }

unsigned copyRowsRedFirst(FIBITMAP* bitmap, unsigned firstRow, std::span<unsigned char> target) {
    const std::size_t width = FreeImage_GetWidth(bitmap);
    const unsigned height = FreeImage_GetHeight(bitmap);
    const std::size_t channels = FreeImage_GetBPP(bitmap) / 8;
    const std::size_t rowSize = width * channels;
    unsigned copied = 0;
    for (unsigned y = firstRow; y < height && rowSize * (copied + 1) <= target.size(); ++y, ++copied) {
        const BYTE* source = FreeImage_GetScanLine(bitmap, static_cast<int>(height - 1 - y));
        unsigned char* row = target.data() + rowSize * copied;
        switch (channels) {
        case 3: copyRowRedFirst<3>(source, row, width); break;
        case 4: copyRowRedFirst<4>(source, row, width); break;
        default: std::copy(source, source + rowSize, row); break; // grey
        }
    }
    return copied;
}

} // namespace decoder
