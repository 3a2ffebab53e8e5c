/*
 * Turns pictures whose colour profile marks an HDR signal, PQ or HLG, into 8-bit sRGB. hdrSignalOf
 * finds the transfer and primaries in the profile's cicp tag. Without that tag it takes the
 * transfer from the description and assumes BT.2100's primaries. toneMapToSrgb then rewrites the
 * bitmap with a ToneMap. A ToneMap decodes each sample value once into light and brings display
 * light down to SDR with BT.2390's EETF, taking the 1000 cd/m² master to 203 cd/m² reference
 * white. It then converts the primaries to sRGB's through XYZ and encodes with sRGB's curve.
 */
#include "toneMapping.h"

#include "codePoints.h"
#include "protocol.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <string_view>
#include <vector>

namespace decoder {
namespace {

// --- BT.2100's transfers ---------------------------------------------------------------------

namespace pq {
constexpr double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32,
                 c3 = 2392.0 / 4096 * 32, peak = 10000; // cd/m²

// Signal (0 to 1) to display light.
double eotf(double signal) {
    const double p = std::pow(std::clamp(signal, 0.0, 1.0), 1 / m2);
    // At signal 1, p is 1 and both 1 - c1 and c2 - c3 equal 672/4096, so the light is exactly
    // peak. Signals up to c1^m2 give 0.
    return peak * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1);
}

double inverseEotf(double light) {
    // 10000 cd/m² gives y = 1 and signal (c1 + c2) / (1 + c3) = 1. 0 gives c1^m2, just above zero,
    // which Eetf takes as its black.
    const double y = std::pow(std::max(light, 0.0) / peak, m1);
    return std::pow((c1 + c2 * y) / (1 + c3 * y), m2);
}
} // namespace pq

namespace hlg {
constexpr double a = 0.17883277, b = 1 - 4 * a, c = 0.55991073;
constexpr double nominalPeak = 1000, gamma = 1.2; // cd/m²; the OOTF's gamma at that peak

// Signal (0 to 1) to scene light (0 to 1).
double inverseOetf(double signal) {
    // The two pieces meet at signal 0.5, both giving 1/12 there. Signal 1 gives scene light 1.
    return signal <= 0.5 ? signal * signal / 3 : (std::exp((signal - c) / a) + b) / 12;
}

// Scene light to display light, on BT.2100's luminance.
std::array<double, 3> ootf(const std::array<double, 3>& scene) {
    // The weights sum to 1, so a white scene of 1, 1, 1 comes out at 1000 cd/m² in each channel.
    // Black stays 0, since the gain uses a positive power of the luminance.
    const double luminance = 0.2627 * scene[0] + 0.6780 * scene[1] + 0.0593 * scene[2];
    const double gain = nominalPeak * std::pow(luminance, gamma - 1);
    return {gain * scene[0], gain * scene[1], gain * scene[2]};
}
} // namespace hlg

// --- BT.2390's EETF, onto an SDR display ------------------------------------------------------

constexpr double masteringPeak = hlg::nominalPeak, referenceWhite = 203; // cd/m²

class Eetf {
public:
    // Display light to SDR display light, reference white being 1.
    double sdr(double light) const {
        // e1 is the PQ signal rescaled so that 0 is black and 1 is the mastering peak. Brighter
        // light clamps to 1.
        const double e1 = std::clamp((pq::inverseEotf(light) - blackSignal) / signalRange, 0.0, 1.0);
        // The spline takes the mastering peak to maxLum, the signal of reference white. Dividing
        // eotf of that by 203 then gives 1.
        const double e2 = e1 < kneeStart ? e1 : knee(e1);
        return pq::eotf(e2 * signalRange + blackSignal) / referenceWhite;
    }

private:
    // The Hermite spline from the knee's start to the target's peak.
    double knee(double e) const {
        // A Hermite curve in t, from kneeStart at t 0 to maxLum at t 1. It leaves the knee with
        // slope 1 and arrives flat, since the end tangent's term is zero.
        const double t = (e - kneeStart) / (1 - kneeStart), t2 = t * t, t3 = t2 * t;
        return (2 * t3 - 3 * t2 + 1) * kneeStart + (t3 - 2 * t2 + t) * (1 - kneeStart) + (-2 * t3 + 3 * t2) * maxLum;
    }

    double blackSignal = pq::inverseEotf(0), signalRange = pq::inverseEotf(masteringPeak) - blackSignal;
    // Through the PQ curve, maxLum comes to about 0.77 and kneeStart to about 0.66. Signals below
    // roughly two thirds of the mastering range pass unchanged.
    double maxLum = (pq::inverseEotf(referenceWhite) - blackSignal) / signalRange, kneeStart = 1.5 * maxLum - 0.5;
};

// --- The primaries to sRGB's -------------------------------------------------------------------

// H.273's codes: sRGB's primaries are BT.709's.
constexpr unsigned srgbPrimaries = 1, bt2100Primaries = 9;

using Matrix = std::array<std::array<double, 3>, 3>;

// Applied to a column vector, product(a, b) acts as b first, then a.
Matrix product(const Matrix& a, const Matrix& b) {
    Matrix result{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) {
                result[i][j] += a[i][k] * b[k][j];
            }
        }
    }
    return result;
}

Matrix inverse(const Matrix& m) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Matrix result{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // The cofactor of m[j][i], by the cyclic order of the other rows and columns.
            const int r1 = (j + 1) % 3, r2 = (j + 2) % 3, c1 = (i + 1) % 3, c2 = (i + 2) % 3;
            result[i][j] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
        }
    }
    return result;
}

// Linear RGB to XYZ, D65 white at Y = 1.
Matrix toXyz(const cmsCIExyYTRIPLE& primaries) {
    const std::array<cmsCIExyY, 3> each{primaries.Red, primaries.Green, primaries.Blue};
    Matrix m{};
    // Each column is a primary in XYZ with Y set to 1, from x / y and (1 - x - y) / y.
    for (int column = 0; column < 3; ++column) {
        const cmsCIExyY& p = each[static_cast<std::size_t>(column)];
        m[0][column] = p.x / p.y;
        m[1][column] = 1;
        m[2][column] = (1 - p.x - p.y) / p.y;
    }
    constexpr double whiteX = 0.3127, whiteY = 0.3290;
    const std::array<double, 3> white{whiteX / whiteY, 1, (1 - whiteX - whiteY) / whiteY};
    // Solving M s = white gives each primary's scale, so RGB 1, 1, 1 lands on D65 white with Y 1.
    const Matrix scales = inverse(m);
    for (int column = 0; column < 3; ++column) {
        double scale = 0;
        for (int k = 0; k < 3; ++k) {
            scale += scales[column][k] * white[static_cast<std::size_t>(k)];
        }
        for (int row = 0; row < 3; ++row) {
            m[row][column] *= scale;
        }
    }
    return m;
}

BYTE srgbEncoded(double linear) {
    const double v = std::clamp(linear, 0.0, 1.0);
    // Linear 1 gives 1.055 - 0.055 = 1, so 255. Below 0.0031308 the straight segment applies.
    const double encoded = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    return static_cast<BYTE>(std::lround(255 * encoded));
}

// --- The pixels ---------------------------------------------------------------------------------

// A picture's samples, 8 or 16 bits, to sRGB.
class ToneMap {
public:
    ToneMap(const HdrSignal& signal, int sampleBits)
        : transfer(signal.transfer), toSrgb(product(inverse(toXyz(*primariesOf(srgbPrimaries))), toXyz(signal.primaries))) {
        // One entry per possible sample value, 256 for 8 bits and 65536 for 16, so each value's
        // transfer is worked out once rather than per pixel.
        const int top = (1 << sampleBits) - 1;
        bySample.resize(static_cast<std::size_t>(top) + 1);
        for (int sample = 0; sample <= top; ++sample) {
            const double value = static_cast<double>(sample) / top;
            // PQ: each channel the whole way to SDR light; HLG: to scene light, the OOTF
            // needing all three.
            bySample[static_cast<std::size_t>(sample)] =
                transfer == HdrTransfer::pq ? eetf.sdr(pq::eotf(value)) : hlg::inverseOetf(value);
        }
    }

    // Red, green and blue samples to sRGB's.
    std::array<BYTE, 3> shown(unsigned red, unsigned green, unsigned blue) const {
        // Samples index the table directly, so they must be below 2^sampleBits. For PQ the entries
        // are already SDR light relative to reference white.
        std::array<double, 3> light{bySample[red], bySample[green], bySample[blue]};
        if (transfer == HdrTransfer::hlg) {
            // HLG's OOTF depends on the pixel's luminance, so it and the EETF after it run per
            // pixel.
            light = hlg::ootf(light);
            for (double& channel : light) {
                channel = eetf.sdr(channel);
            }
        }
        std::array<BYTE, 3> result{};
        for (std::size_t row = 0; row < 3; ++row) {
            result[row] = srgbEncoded(toSrgb[row][0] * light[0] + toSrgb[row][1] * light[1] + toSrgb[row][2] * light[2]);
        }
        return result;
    }

private:
    HdrTransfer transfer;
    Eetf eetf;
    Matrix toSrgb;
    std::vector<double> bySample;
};

// FreeImage keeps 8-bit pixels blue first on little-endian machines, as everywhere we
// build, and 16-bit ones red first.
static_assert(FI_RGBA_RED == 2 && FI_RGBA_BLUE == 0, "FreeImage's pixels are expected blue first");

struct SampleOrder {
    unsigned channels, red, green, blue; // grey: one channel, read as all three
};

template <typename Sample>
void toneMapRows(FIBITMAP* source, FIBITMAP* shown, const SampleOrder& order, const ToneMap& toneMap) {
    const unsigned width = FreeImage_GetWidth(source), height = FreeImage_GetHeight(source);
    // 1, 3 or 4 bytes per pixel by the target's depth. In the in-place 8-bit case this equals the
    // source's stride.
    const unsigned shownChannels = FreeImage_GetBPP(shown) / 8;
    // Keeps alpha's high byte: a shift of 8 for 16-bit samples, 0 for 8-bit.
    constexpr unsigned alphaShift = (sizeof(Sample) - 1) * 8;
    for (unsigned y = 0; y < height; ++y) {
        const auto* from = reinterpret_cast<const Sample*>(FreeImage_GetScanLine(source, static_cast<int>(y)));
        BYTE* to = FreeImage_GetScanLine(shown, static_cast<int>(y));
        for (unsigned x = 0; x < width; ++x, from += order.channels, to += shownChannels) {
            // A pixel's samples are all read before any of its bytes is written, so source and
            // shown may be the same bitmap.
            const std::array<BYTE, 3> rgb = toneMap.shown(from[order.red], from[order.green], from[order.blue]);
            if (shownChannels == 1) {
                // A grey target keeps the green of the converted colour.
                to[0] = rgb[1];
                continue;
            }
            to[FI_RGBA_RED] = rgb[0];
            to[FI_RGBA_GREEN] = rgb[1];
            to[FI_RGBA_BLUE] = rgb[2];
            if (shownChannels == 4) {
                to[FI_RGBA_ALPHA] = static_cast<BYTE>(from[3] >> alphaShift);
            }
        }
    }
}

// libjxl's profiles name their transfer in their descriptions alone: "PeQ" or "HLG"
// after other fields in libjxl 0.7 ("RGB_D65_202_Rel_PeQ"), "Rec2100PQ" or "Rec2100HLG"
// in 0.11.
std::optional<HdrTransfer> transferNamedIn(cmsHPROFILE profile) {
    std::array<char, 256> description{};
    if (cmsGetProfileInfoASCII(profile, cmsInfoDescription, "en", "US", description.data(),
                               static_cast<cmsUInt32Number>(description.size())) == 0) {
        return std::nullopt;
    }
    std::string words;
    for (const char c : std::string_view(description.data())) {
        const auto byte = static_cast<unsigned char>(c);
        // Letters and digits are upper-cased and everything else becomes a space, padded at both
        // ends, so names match as whole words. "RGB_D65_202_Rel_PeQ" becomes " RGB D65 202 REL PEQ
        // ", which holds " PEQ ".
        words += std::isalnum(byte) ? static_cast<char>(std::toupper(byte)) : ' ';
    }
    words = " " + words + " ";
    // HLG is checked first, so a description naming both is taken as HLG.
    if (words.find(" HLG ") != std::string::npos || words.find(" REC2100HLG ") != std::string::npos) {
        return HdrTransfer::hlg;
    }
    if (words.find(" PQ ") != std::string::npos || words.find(" PEQ ") != std::string::npos ||
        words.find(" REC2100PQ ") != std::string::npos) {
        return HdrTransfer::pq;
    }
    return std::nullopt;
}

} // namespace

std::optional<HdrSignal> hdrSignalOf(cmsHPROFILE profile, std::string& unusable) {
    const auto* cicp = static_cast<const cmsVideoSignalType*>(cmsReadTag(profile, cmsSigcicpTag));
    if (!cicp) {
        const std::optional<HdrTransfer> named = transferNamedIn(profile);
        return named ? std::optional(HdrSignal{*named, *primariesOf(bt2100Primaries)}) : std::nullopt;
    }
    // Any other transfer is not HDR here: no signal, and unusable is left as it was.
    if (cicp->TransferCharacteristics != pqTransfer && cicp->TransferCharacteristics != hlgTransfer) {
        return std::nullopt;
    }
    const std::optional<cmsCIExyYTRIPLE> primaries = primariesOf(cicp->ColourPrimaries);
    if (!primaries) {
        // unusable is set only here, when the transfer is HDR but the primaries are unknown.
        unusable = "its cicp tag gives colour primaries " + std::to_string(cicp->ColourPrimaries) + ", not converted";
        return std::nullopt;
    }
    return HdrSignal{cicp->TransferCharacteristics == pqTransfer ? HdrTransfer::pq : HdrTransfer::hlg, *primaries};
}

std::optional<std::string> toneMapToSrgb(Bitmap& bitmap, const HdrSignal& signal) {
    FIBITMAP* source = bitmap.get();
    switch (FreeImage_GetImageType(source)) {
    case FIT_RGB16:
    case FIT_RGBA16: {
        // 16-bit pictures get a new 8-bit bitmap, 32-bit only when the source has alpha.
        const bool alpha = FreeImage_GetImageType(source) == FIT_RGBA16;
        Bitmap shown(FreeImage_Allocate(static_cast<int>(FreeImage_GetWidth(source)),
                                        static_cast<int>(FreeImage_GetHeight(source)), alpha ? 32 : 24));
        if (!shown) {
            return "no memory for the converted pixels";
        }
        toneMapRows<WORD>(source, shown.get(), SampleOrder{alpha ? 4u : 3u, 0, 1, 2}, ToneMap(signal, 16));
        bitmap = std::move(shown);
        return std::nullopt;
    }
    default: {
        // Any other type is taken as 8-bit samples, as many per pixel as its bit depth gives, and
        // converted in place.
        const unsigned channels = FreeImage_GetBPP(source) / 8;
        const SampleOrder order = channels == 1 ? SampleOrder{1, 0, 0, 0}
                                                : SampleOrder{channels, FI_RGBA_RED, FI_RGBA_GREEN, FI_RGBA_BLUE};
        toneMapRows<BYTE>(source, source, order, ToneMap(signal, 8));
        // The pixels are now sRGB, so the HDR profile no longer describes them.
        FreeImage_DestroyICCProfile(source);
        return std::nullopt;
    }
    }
}

std::string toneMappedNote(HdrTransfer transfer) {
    // For PQ this gives the note's start followed by " (PQ), tone-mapped to sRGB".
    return std::string(protocol::hdrNoteStart) + " (" + (transfer == HdrTransfer::pq ? "PQ" : "HLG") +
           "), tone-mapped to sRGB";
}

} // namespace decoder
