// Little CMS's objects, each freed with the function it was made for, and sRGB's
// transfer curve: the one place for what colour.cpp and codePoints.cpp both use.
#pragma once

#include <lcms2.h>

#include <memory>
#include <type_traits>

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

} // namespace decoder::lcms
