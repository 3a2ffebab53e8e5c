// Little CMS's objects, each freed with the function it was made for, sRGB's transfer
// curve, primaries and white, and a profile saved to bytes: the one place for what
// colour.cpp, codePoints.cpp and pngProfile.cpp share.
#pragma once

#include <lcms2.h>

#include <memory>
#include <type_traits>
#include <vector>

namespace decoder::lcms {

template <auto Free>
struct Freer {
    template <typename Handle>
    void operator()(Handle handle) const {
        Free(handle);
    }
};
using Context = std::unique_ptr<std::remove_pointer_t<cmsContext>, Freer<cmsDeleteContext>>;
using Profile = std::unique_ptr<void, Freer<cmsCloseProfile>>;
using Transform = std::unique_ptr<void, Freer<cmsDeleteTransform>>;
using ToneCurve = std::unique_ptr<cmsToneCurve, Freer<cmsFreeToneCurve>>;

// Little CMS's parametric curves: Y = X^g; Y = (aX + b)^g from X = d up, cX below.
inline constexpr int powerCurve = 1, powerWithLinearSegment = 4;

// sRGB's transfer curve: IEC 61966-2-1, a power with a linear segment.
inline constexpr cmsFloat64Number srgbCurve[] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};

// sRGB's (BT.709's) primaries and its D65 white.
inline constexpr cmsCIExyYTRIPLE srgbPrimaries{{0.640, 0.330, 1}, {0.300, 0.600, 1}, {0.150, 0.060, 1}};
inline constexpr cmsCIExyY d65{0.3127, 0.3290, 1};

// The profile as ICC bytes; empty where Little CMS cannot write it.
inline std::vector<unsigned char> savedProfile(cmsHPROFILE profile) {
    cmsUInt32Number size = 0;
    if (!cmsSaveProfileToMem(profile, nullptr, &size)) {
        return {};
    }
    std::vector<unsigned char> bytes(size);
    if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) {
        return {};
    }
    return bytes;
}

} // namespace decoder::lcms
