#include "colour.h"

#include "littleCms.h"
#include "protocol.h"
#include "toneMapping.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace decoder {
namespace {

using lcms::Context;
using lcms::Profile;
using lcms::ToneCurve;
using lcms::Transform;

// Little CMS's errors are kept (the first one says most) instead of going nowhere.
void keepError(cmsContext context, cmsUInt32Number, const char* text) {
    auto* reason = static_cast<std::string*>(cmsGetContextUserData(context));
    if (reason->empty()) {
        *reason = text;
    }
}

// Grey in sRGB's transfer curve.
Profile srgbGrey(cmsContext context) {
    const ToneCurve curve(cmsBuildParametricToneCurve(context, lcms::powerWithLinearSegment, lcms::srgbCurve));
    return Profile(curve ? cmsCreateGrayProfileTHR(context, cmsD50_xyY(), curve.get()) : nullptr);
}

// 16-bit samples (red first, as FreeImage keeps them) are read whole and written to
// a new 8-bit bitmap; 8-bit ones are converted where they lie.
struct PixelLayout {
    cmsColorSpaceSignature space;
    cmsUInt32Number format, shownFormat;
    const char* name;
    int shownBits; // 0: converted in place
    cmsUInt32Number flags;
};

// The grid Little CMS precalculates for 16-bit samples misses ImageMagick by up to 5
// levels in the dark saturated colours of a wide gamut (ProPhoto); each pixel through
// the profiles' own curves and matrices stays within a level.
constexpr cmsUInt32Number wideFlags = cmsFLAGS_NOOPTIMIZE | cmsFLAGS_COPY_ALPHA;

// Little CMS's optimised 8-bit grey transform misses by up to 10 levels in the darks
// where a steep curve meets a flat one (linear light shown in sRGB); each pixel through
// the curves themselves is exact.
constexpr cmsUInt32Number exactGreyFlags = cmsFLAGS_NOOPTIMIZE;

std::optional<PixelLayout> layoutOf(FIBITMAP* bitmap) {
    switch (FreeImage_GetImageType(bitmap)) {
    case FIT_RGB16: return PixelLayout{cmsSigRgbData, TYPE_RGB_16, TYPE_BGR_8, "RGB", 24, wideFlags};
    case FIT_RGBA16: return PixelLayout{cmsSigRgbData, TYPE_RGBA_16, TYPE_BGRA_8, "RGB", 32, wideFlags};
    case FIT_BITMAP: break;
    default: return std::nullopt;
    }
    switch (FreeImage_GetBPP(bitmap)) {
    case 8: return PixelLayout{cmsSigGrayData, TYPE_GRAY_8, TYPE_GRAY_8, "grey", 0, exactGreyFlags};
    case 24: return PixelLayout{cmsSigRgbData, TYPE_BGR_8, TYPE_BGR_8, "RGB", 0, 0};
    case 32: return PixelLayout{cmsSigRgbData, TYPE_BGRA_8, TYPE_BGRA_8, "RGB", 0, 0};
    default: return std::nullopt;
    }
}

std::string spaceName(cmsColorSpaceSignature space) {
    std::string name;
    for (int shift = 24; shift >= 0; shift -= 8) {
        name += static_cast<char>(space >> shift & 0xff);
    }
    name.erase(name.find_last_not_of(' ') + 1);
    return name;
}

// ImageMagick's intent, found by converting with profiles made to tell them apart:
// perceptual (for a matrix profile with a raised black, Little CMS compensates it, as
// ImageMagick's result does). The matrix profiles nearly every picture carries give the
// same pixels at any intent.
constexpr cmsUInt32Number intent = INTENT_PERCEPTUAL;

// Little CMS's cost depends on the profile as much as on the pixels: a curve of up to
// 65535 segments is searched segment by segment for every sample, so a 1 MB profile can
// take half a minute over a picture the usual ones convert in a second. The conversion is
// timed on a sample of the pixels first, in the processor time the helper's limit
// counts, and one that would take more than half that limit is not done: the picture
// is still shown.
constexpr double budgetSeconds = protocol::cpuLimitSeconds / 2.0;
constexpr std::size_t samplePixels = 1024;
constexpr std::size_t largestShownPixel = 4; // BGRA_8

double processorSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The processor time converting every pixel would take, from a sample of pixels
// spread over the picture (a stretch of each of up to 32 rows, from left to right down
// the picture: a curve's cost can depend on the colours) converted aside, twice: the
// first time pays for what is set up once.
constexpr unsigned sampledRows = 32;

double estimatedSeconds(cmsHTRANSFORM transform, FIBITMAP* bitmap) {
    const unsigned width = FreeImage_GetWidth(bitmap), height = FreeImage_GetHeight(bitmap);
    const unsigned rows = std::min(height, sampledRows);
    const auto perRow = static_cast<unsigned>(std::min<std::size_t>(width, samplePixels / sampledRows));
    const std::size_t pixelBytes = FreeImage_GetBPP(bitmap) / 8;
    std::vector<unsigned char> aside(std::size_t{perRow} * largestShownPixel);
    double fastest = 0;
    for (int pass = 0; pass < 2; ++pass) {
        const double start = processorSeconds();
        for (unsigned i = 0; i < rows; ++i) {
            const BYTE* row = FreeImage_GetScanLine(bitmap, static_cast<int>(std::uint64_t{i} * height / rows));
            const std::size_t left = std::uint64_t{width - perRow} * i / rows;
            cmsDoTransform(transform, row + left * pixelBytes, aside.data(), perRow);
        }
        const double spent = processorSeconds() - start;
        fastest = pass == 0 ? spent : std::min(fastest, spent);
    }
    const auto sampled = static_cast<double>(std::size_t{rows} * perRow);
    return sampled == 0 ? 0 : fastest / sampled * width * height;
}

std::optional<std::string> overBudget(cmsHTRANSFORM transform, FIBITMAP* bitmap, double started) {
    const double seconds = estimatedSeconds(transform, bitmap) + (processorSeconds() - started);
    if (seconds <= budgetSeconds) {
        return std::nullopt;
    }
    return "applying it would take about " + std::to_string(std::lround(std::ceil(seconds))) +
           " s of processor time, more than the " + std::to_string(std::lround(budgetSeconds)) + " s allowed";
}

// The rows into `shown`, which may be the bitmap itself.
void transformRows(cmsHTRANSFORM transform, FIBITMAP* bitmap, FIBITMAP* shown) {
    const unsigned width = FreeImage_GetWidth(bitmap), height = FreeImage_GetHeight(bitmap);
    for (unsigned y = 0; y < height; ++y) {
        cmsDoTransform(transform, FreeImage_GetScanLine(bitmap, static_cast<int>(y)),
                       FreeImage_GetScanLine(shown, static_cast<int>(y)), width);
    }
}

// Says so where FreeImage's messages go, as a notice (protocol.h).
std::optional<std::string> toneMapped(Bitmap& bitmap, const HdrSignal& signal) {
    std::optional<std::string> failure = toneMapToSrgb(bitmap, signal);
    if (!failure) {
        FreeImage_OutputMessageProc(FIF_UNKNOWN, "%s", toneMappedNote(signal.transfer).c_str());
    }
    return failure;
}

std::optional<std::string> convert(Bitmap& bitmap, std::span<const unsigned char> profile, const PixelLayout& layout) {
    const double started = processorSeconds();
    std::string reason;
    const Context context(cmsCreateContext(nullptr, &reason));
    if (!context) {
        return "Little CMS could not start";
    }
    cmsSetLogErrorHandlerTHR(context.get(), keepError);
    const Profile source(
        cmsOpenProfileFromMemTHR(context.get(), profile.data(), static_cast<cmsUInt32Number>(profile.size())));
    if (!source) {
        return reason.empty() ? "Little CMS could not read it" : reason;
    }
    std::string unusable;
    if (const std::optional<HdrSignal> hdr = hdrSignalOf(source.get(), unusable)) {
        return toneMapped(bitmap, *hdr);
    }
    if (!unusable.empty()) {
        return unusable;
    }
    const cmsColorSpaceSignature space = cmsGetColorSpace(source.get());
    if (space == cmsSigCmykData && layout.space == cmsSigRgbData) {
        return std::nullopt; // CMYK pixels a decoder already turned to RGB
    }
    if (space != layout.space) {
        return "it is for " + spaceName(space) + " pixels, these are " + layout.name;
    }
    const Profile target(layout.space == cmsSigGrayData ? srgbGrey(context.get())
                                                        : Profile(cmsCreate_sRGBProfileTHR(context.get())));
    const Transform transform(target ? cmsCreateTransformTHR(context.get(), source.get(), layout.format, target.get(),
                                                             layout.shownFormat, intent, layout.flags)
                                     : nullptr);
    if (!transform) {
        return reason.empty() ? "Little CMS could not convert from it" : reason;
    }
    if (std::optional<std::string> refusal = overBudget(transform.get(), bitmap.get(), started)) {
        return refusal;
    }
    Bitmap shown(layout.shownBits == 0
                     ? nullptr
                     : FreeImage_Allocate(static_cast<int>(FreeImage_GetWidth(bitmap.get())),
                                          static_cast<int>(FreeImage_GetHeight(bitmap.get())), layout.shownBits));
    if (layout.shownBits != 0 && !shown) {
        return "no memory for the converted pixels";
    }
    transformRows(transform.get(), bitmap.get(), shown ? shown.get() : bitmap.get());
    if (shown) {
        bitmap = std::move(shown);
    } else {
        FreeImage_DestroyICCProfile(bitmap.get());
    }
    return std::nullopt;
}

std::span<const unsigned char> carriedProfile(FIBITMAP* bitmap) {
    const FIICCPROFILE* profile = bitmap ? FreeImage_GetICCProfile(bitmap) : nullptr;
    if (!profile || !profile->data || profile->size <= 0) {
        return {};
    }
    return {static_cast<const unsigned char*>(profile->data), static_cast<std::size_t>(profile->size)};
}

} // namespace

std::vector<unsigned char> profileOf(FIBITMAP* bitmap) {
    const std::span<const unsigned char> profile = carriedProfile(bitmap);
    return {profile.begin(), profile.end()};
}

void attachProfile(FIBITMAP* bitmap, std::span<const unsigned char> profile) {
    if (profile.empty()) {
        return;
    }
    const std::size_t kept = std::min(profile.size(), maxProfileBytes + 1);
    FreeImage_CreateICCProfile(bitmap, const_cast<unsigned char*>(profile.data()), static_cast<long>(kept));
}

void sayUnconverted(const std::string& why) {
    FreeImage_OutputMessageProc(FIF_UNKNOWN, "its colour profile could not be used: %s; shown without conversion",
                                why.c_str());
}

std::optional<std::string> convertToSrgb(Bitmap& bitmap) {
    const std::span<const unsigned char> profile = carriedProfile(bitmap.get());
    const std::optional<PixelLayout> layout = layoutOf(bitmap.get());
    if (profile.empty() || !layout) {
        return std::nullopt;
    }
    if (profile.size() > maxProfileBytes) {
        return "it is larger than " + std::to_string(maxProfileBytes >> 20) + " MiB";
    }
    return convert(bitmap, profile, *layout);
}

} // namespace decoder
