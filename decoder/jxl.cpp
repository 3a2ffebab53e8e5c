#include "jxl.h"

#include "codePoints.h"
#include "colour.h"
#include "protocol.h"

#include <jxl/decode.h>
#include <jxl/decode_cxx.h>
#include <jxl/version.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace decoder {
namespace {

// 0.9 dropped the pixel format argument of the colour profile queries.
#if JPEGXL_NUMERIC_VERSION < JPEGXL_COMPUTE_NUMERIC_VERSION(0, 9, 0)
#define TESSELLA_JXL_NO_FORMAT nullptr,
#else
#define TESSELLA_JXL_NO_FORMAT
#endif

JxlDecoderStatus encodingOf(const JxlDecoder* decoder, JxlColorProfileTarget target, JxlColorEncoding* encoding) {
    return JxlDecoderGetColorAsEncodedProfile(decoder, TESSELLA_JXL_NO_FORMAT target, encoding);
}

JxlDecoderStatus dataProfileSize(const JxlDecoder* decoder, std::size_t* size) {
    return JxlDecoderGetICCProfileSize(decoder, TESSELLA_JXL_NO_FORMAT JXL_COLOR_PROFILE_TARGET_DATA, size);
}

JxlDecoderStatus dataProfile(const JxlDecoder* decoder, std::uint8_t* profile, std::size_t size) {
    return JxlDecoderGetColorAsICCProfile(decoder, TESSELLA_JXL_NO_FORMAT JXL_COLOR_PROFILE_TARGET_DATA, profile, size);
}

constexpr std::string_view rejected = "libjxl could not decode it";

// The whole file is given at once: libjxl asking for more means it ends early. The
// input stays open: once closed, 0.7 tells a file cut short from a broken one no more.
JxlDecoderPtr startDecoder(Bytes bytes, int events, std::string& failure) {
    JxlDecoderPtr decoder = JxlDecoderMake(nullptr);
    if (!decoder || JxlDecoderSubscribeEvents(decoder.get(), events) != JXL_DEC_SUCCESS ||
        JxlDecoderSetUnpremultiplyAlpha(decoder.get(), JXL_TRUE) != JXL_DEC_SUCCESS ||
        JxlDecoderSetInput(decoder.get(), bytes.data(), bytes.size()) != JXL_DEC_SUCCESS) {
        failure = "couldn't set up libjxl";
        return nullptr;
    }
    return decoder;
}

// The decoder's next step, which must be `expected`.
bool reached(JxlDecoder* decoder, JxlDecoderStatus expected, std::string& failure) {
    const JxlDecoderStatus status = JxlDecoderProcessInput(decoder);
    if (status == expected) {
        return true;
    }
    failure = status == JXL_DEC_NEED_MORE_INPUT ? "the JPEG XL file is cut short" : rejected;
    return false;
}

bool succeeded(JxlDecoderStatus status, std::string& failure) {
    if (status != JXL_DEC_SUCCESS) {
        failure = rejected;
    }
    return status == JXL_DEC_SUCCESS;
}

PictureHeader headerOf(const JxlBasicInfo& info) {
    const bool turned = info.orientation >= JXL_ORIENT_TRANSPOSE;
    const unsigned channels = info.alpha_bits > 0 ? 4 : info.num_color_channels == 1 ? 1 : 3;
    return {turned ? info.ysize : info.xsize, turned ? info.xsize : info.ysize, channels};
}

std::optional<JxlBasicInfo> basicInfo(JxlDecoder* decoder, std::string& failure) {
    JxlBasicInfo info{};
    if (!reached(decoder, JXL_DEC_BASIC_INFO, failure) || !succeeded(JxlDecoderGetBasicInfo(decoder, &info), failure)) {
        return std::nullopt;
    }
    if (std::uint64_t{info.xsize} * info.ysize > protocol::maxPixels) {
        const PictureHeader shown = headerOf(info);
        failure = protocol::overLimit(shown.width, shown.height);
        return std::nullopt;
    }
    return info;
}

bool isSrgb(const JxlColorEncoding& encoding) {
    const bool grey = encoding.color_space == JXL_COLOR_SPACE_GRAY;
    return (grey || (encoding.color_space == JXL_COLOR_SPACE_RGB && encoding.primaries == JXL_PRIMARIES_SRGB)) &&
           encoding.white_point == JXL_WHITE_POINT_D65 && encoding.transfer_function == JXL_TRANSFER_FUNCTION_SRGB;
}

bool isHdr(const JxlColorEncoding& encoding) {
    return encoding.transfer_function == JXL_TRANSFER_FUNCTION_PQ || encoding.transfer_function == JXL_TRANSFER_FUNCTION_HLG;
}

// A lossy (XYB) picture can come out in any space: in sRGB it needs no conversion; an
// HDR one in its own, to be tone-mapped as in any other format.
void preferSrgb(JxlDecoder* decoder, const JxlBasicInfo& info) {
    JxlColorEncoding original{};
    if (info.uses_original_profile) {
        return;
    }
    if (encodingOf(decoder, JXL_COLOR_PROFILE_TARGET_ORIGINAL, &original) == JXL_DEC_SUCCESS && isHdr(original)) {
        JxlDecoderSetPreferredColorProfile(decoder, &original);
        return;
    }
    JxlColorEncoding srgb{};
    srgb.color_space = info.num_color_channels == 1 ? JXL_COLOR_SPACE_GRAY : JXL_COLOR_SPACE_RGB;
    srgb.white_point = JXL_WHITE_POINT_D65;
    srgb.primaries = JXL_PRIMARIES_SRGB;
    srgb.transfer_function = JXL_TRANSFER_FUNCTION_SRGB;
    srgb.rendering_intent = JXL_RENDERING_INTENT_RELATIVE;
    // Only a preference: what the pixels come in is asked afterwards.
    JxlDecoderSetPreferredColorProfile(decoder, &srgb);
}

// H.273's code for primaries libjxl names, with D65 white: sRGB's (BT.709's), BT.2100's
// and Display P3's; 0 for others.
unsigned primariesCodeOf(const JxlColorEncoding& encoding) {
    if (encoding.white_point != JXL_WHITE_POINT_D65) {
        return 0;
    }
    switch (encoding.primaries) {
    case JXL_PRIMARIES_SRGB: return 1;
    case JXL_PRIMARIES_2100: return 9;
    case JXL_PRIMARIES_P3: return 12;
    default: return 0;
    }
}

// The ICC profile of the pixels as libjxl gives them, unless they are in sRGB. HDR ones
// are told by their code points, as in a PNG or a HEIF, rather than by libjxl's profile,
// which tone-maps in its own way.
void attachDataProfile(const JxlDecoder* decoder, FIBITMAP* bitmap) {
    JxlColorEncoding encoding{};
    const bool encoded = encodingOf(decoder, JXL_COLOR_PROFILE_TARGET_DATA, &encoding) == JXL_DEC_SUCCESS;
    if (encoded && isHdr(encoding) && primariesCodeOf(encoding) != 0) {
        std::string unusable;
        attachProfile(bitmap, profileOfCodePoints(CodePoints{primariesCodeOf(encoding),
                                                             static_cast<unsigned>(encoding.transfer_function)},
                                                  unusable));
        if (!unusable.empty()) {
            sayUnconverted(unusable);
        }
        return;
    }
    std::size_t size = 0;
    if ((encoded && isSrgb(encoding)) || dataProfileSize(decoder, &size) != JXL_DEC_SUCCESS || size == 0) {
        return;
    }
    std::vector<std::uint8_t> profile(size);
    if (dataProfile(decoder, profile.data(), size) == JXL_DEC_SUCCESS) {
        FreeImage_CreateICCProfile(bitmap, profile.data(), static_cast<long>(size));
    }
}

// FreeImage keeps blue first on little-endian machines, as everywhere we build.
static_assert(FI_RGBA_RED == 2 && FI_RGBA_BLUE == 0, "FreeImage's pixels are expected blue first");

// libjxl hands over runs of a row, red first, top row first; FreeImage keeps rows bottom up.
void storeRun(void* target, std::size_t x, std::size_t y, std::size_t count, const void* pixels) {
    FIBITMAP* const bitmap = static_cast<FIBITMAP*>(target);
    const std::size_t width = FreeImage_GetWidth(bitmap), height = FreeImage_GetHeight(bitmap);
    if (y >= height || x >= width || count > width - x) {
        return;
    }
    const std::size_t channels = FreeImage_GetBPP(bitmap) / 8;
    const auto* source = static_cast<const BYTE*>(pixels);
    BYTE* row = FreeImage_GetScanLine(bitmap, static_cast<int>(height - 1 - y)) + x * channels;
    std::copy(source, source + count * channels, row);
    if (channels >= 3) {
        for (std::size_t i = 0; i < count; ++i, row += channels) {
            std::swap(row[0], row[2]);
        }
    }
}

} // namespace

bool hasJxlSignature(Bytes bytes) {
    const JxlSignature signature = JxlSignatureCheck(bytes.data(), bytes.size());
    return signature == JXL_SIG_CODESTREAM || signature == JXL_SIG_CONTAINER;
}

std::optional<PictureHeader> readJxlHeader(Bytes bytes, std::string& failure) {
    const JxlDecoderPtr decoder = startDecoder(bytes, JXL_DEC_BASIC_INFO, failure);
    const std::optional<JxlBasicInfo> info = decoder ? basicInfo(decoder.get(), failure) : std::nullopt;
    return info ? std::optional(headerOf(*info)) : std::nullopt;
}

// Nothing after the first full image is read: the frames of an animation cost nothing.
Bitmap loadJxl(Bytes bytes, std::string& failure) {
    const JxlDecoderPtr decoder =
        startDecoder(bytes, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE, failure);
    const std::optional<JxlBasicInfo> info = decoder ? basicInfo(decoder.get(), failure) : std::nullopt;
    if (!info || !reached(decoder.get(), JXL_DEC_COLOR_ENCODING, failure)) {
        return nullptr;
    }
    preferSrgb(decoder.get(), *info);
    const PictureHeader shown = headerOf(*info);
    Bitmap bitmap(FreeImage_Allocate(static_cast<int>(shown.width), static_cast<int>(shown.height),
                                     static_cast<int>(shown.channels * 8)));
    if (!bitmap) {
        failure = "couldn't allocate " + std::to_string(shown.width) + "x" + std::to_string(shown.height) + " pixels";
        return nullptr;
    }
    attachDataProfile(decoder.get(), bitmap.get());
    const JxlPixelFormat format{shown.channels, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    if (!reached(decoder.get(), JXL_DEC_NEED_IMAGE_OUT_BUFFER, failure) ||
        !succeeded(JxlDecoderSetImageOutCallback(decoder.get(), &format, storeRun, bitmap.get()), failure) ||
        !reached(decoder.get(), JXL_DEC_FULL_IMAGE, failure)) {
        return nullptr;
    }
    return bitmap;
}

} // namespace decoder
