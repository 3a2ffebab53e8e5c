// Colours described by ITU-T H.273 code points (PNG's cICP chunk, HEIF's nclx colour
// box) instead of an ICC profile. The SDR spaces pictures come in are made into an ICC
// profile by Little CMS and converted as an embedded profile is (colour.h); the HDR
// transfers (PQ, HLG) into one that carries them in its cicp tag, which has the
// picture tone-mapped instead (toneMapping.h).
#pragma once

#include <lcms2.h>

#include <optional>
#include <string>
#include <vector>

namespace decoder {

struct CodePoints {
    unsigned primaries = 0, transfer = 0;
};

// H.273's HDR transfer characteristics.
inline constexpr unsigned pqTransfer = 16, hlgTransfer = 18;

// The chromaticities of the colour primaries we convert from (BT.709, BT.2020, Display
// P3), each with D65 white; nothing for others.
std::optional<cmsCIExyYTRIPLE> primariesOf(unsigned code);

// The profile the code points describe; empty where they describe sRGB (or leave the
// primaries or the transfer unspecified: taken as sRGB), and where they cannot be
// converted, with why in `unusable`.
std::vector<unsigned char> profileOfCodePoints(const CodePoints& points, std::string& unusable);

} // namespace decoder
