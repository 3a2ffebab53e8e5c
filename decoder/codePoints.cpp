/*
 * Turns H.273 primaries and transfer code points into ICC profile bytes through Little CMS.
 * primariesOf gives the chromaticities, curveOf the tone curve that undoes the transfer, and
 * profileOfCodePoints builds an RGB profile with D65 white from both, adding a cicp tag for PQ and
 * HLG. sRGB pairs return no bytes before any Little CMS context is made.
 */
#include "codePoints.h"

#include "littleCms.h"

#include <optional>

namespace decoder {
namespace {

// H.273's code points for what we convert, and "unspecified".
enum Primaries : unsigned { bt709 = 1, unspecifiedPrimaries = 2, bt2020 = 9, displayP3 = 12 };
// Codes not listed here fall to curveOf's default, which makes the pair unconvertible.
enum Transfer : unsigned {
    bt709Curve = 1,
    unspecifiedTransfer = 2,
    gamma22 = 4,
    bt601Curve = 6,
    linear = 8,
    srgbCurve = 13,
    bt2020TenBits = 14,
    bt2020TwelveBits = 15,
};


// BT.709's curve undone, as browsers show such pictures:
// Y = ((X + 0.099) / 1.099)^(1 / 0.45) from X = 0.081 up, X / 4.5 below.
constexpr cmsFloat64Number bt709Inverse[] = {1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 0.081};

lcms::ToneCurve curveOf(cmsContext context, unsigned code) {
    const cmsFloat64Number gamma22Curve[] = {2.2}, linearCurve[] = {1.0};
    switch (code) {
    case srgbCurve:
    case unspecifiedTransfer:
        // An unspecified transfer is taken as sRGB's curve, as isSrgb also takes it.
        return lcms::ToneCurve(cmsBuildParametricToneCurve(context, lcms::powerWithLinearSegment, lcms::srgbCurve));
    case bt709Curve:
    case bt601Curve:
    case bt2020TenBits:
    case bt2020TwelveBits:
        // BT.601 and both BT.2020 codes share BT.709's inverse curve.
        return lcms::ToneCurve(cmsBuildParametricToneCurve(context, lcms::powerWithLinearSegment, bt709Inverse));
    case gamma22: return lcms::ToneCurve(cmsBuildParametricToneCurve(context, lcms::powerCurve, gamma22Curve));
    case linear:
    case pqTransfer: // carried by the cicp tag, read instead of the curve
    // PQ and HLG get a linear curve only as a placeholder, since carriedTransfer writes the real
    // transfer into the cicp tag.
    case hlgTransfer: return lcms::ToneCurve(cmsBuildParametricToneCurve(context, lcms::powerCurve, linearCurve));
    default: return nullptr;
    }
}

bool isSrgb(const CodePoints& points) {
    // For example, primaries 2 with transfer 13 is sRGB and gives no profile, while primaries 9
    // with transfer 13 builds one.
    return (points.primaries == bt709 || points.primaries == unspecifiedPrimaries) &&
           (points.transfer == srgbCurve || points.transfer == unspecifiedTransfer);
}

// HDR transfers are written into the cicp tag, full-range RGB, for the conversion to
// tone-map.
bool carriedTransfer(cmsHPROFILE profile, const CodePoints& points) {
    // SDR transfers need no tag, so true lets the profile be saved as it is.
    if (points.transfer != pqTransfer && points.transfer != hlgTransfer) {
        return true;
    }
    // Matrix coefficients 0 and the full-range flag 1 describe full-range RGB.
    cmsVideoSignalType signal{static_cast<cmsUInt8Number>(points.primaries),
                              static_cast<cmsUInt8Number>(points.transfer), 0, 1};
    return cmsWriteTag(profile, cmsSigcicpTag, &signal);
}

} // namespace

// The primaries' chromaticities (H.273 table 2).
std::optional<cmsCIExyYTRIPLE> primariesOf(unsigned code) {
    switch (code) {
    case bt709:
    case unspecifiedPrimaries: return lcms::srgbPrimaries;
    case bt2020: return cmsCIExyYTRIPLE{{0.708, 0.292, 1}, {0.170, 0.797, 1}, {0.131, 0.046, 1}};
    case displayP3: return cmsCIExyYTRIPLE{{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};
    default: return std::nullopt;
    }
}

// `unusable` is written only on failure, so an empty result with it still empty means sRGB.
std::vector<unsigned char> profileOfCodePoints(const CodePoints& points, std::string& unusable) {
    if (isSrgb(points)) {
        return {};
    }
    const lcms::Context context(cmsCreateContext(nullptr, nullptr));
    if (!context) {
        unusable = "Little CMS could not start";
        return {};
    }
    const std::optional<cmsCIExyYTRIPLE> primaries = primariesOf(points.primaries);
    const lcms::ToneCurve curve = curveOf(context.get(), points.transfer);
    if (!primaries || !curve) {
        unusable = "colour primaries " + std::to_string(points.primaries) + " with transfer characteristics " +
                   std::to_string(points.transfer) + " are not converted";
        return {};
    }
    // The same curve serves all three channels.
    cmsToneCurve* curves[] = {curve.get(), curve.get(), curve.get()};
    const lcms::Profile profile(cmsCreateRGBProfileTHR(context.get(), &lcms::d65, &*primaries, curves));
    std::vector<unsigned char> bytes = profile && carriedTransfer(profile.get(), points)
                                           ? lcms::savedProfile(profile.get())
                                           : std::vector<unsigned char>{};
    // A failed profile, a failed cicp write or a failed save all end here as empty bytes.
    if (bytes.empty()) {
        unusable = "Little CMS could not make a profile of its code points";
    }
    return bytes;
}

} // namespace decoder
