// Colours described by ITU-T H.273 code points (PNG's cICP chunk, HEIF's nclx colour
// box) instead of an ICC profile. The SDR spaces pictures come in are made into an ICC
// profile by Little CMS and converted as an embedded profile is (colour.h); HDR
// transfers (PQ, HLG) would need tone mapping, so those pictures stay as decoded.
#pragma once

#include <string>
#include <vector>

namespace decoder {

struct CodePoints {
    unsigned primaries = 0, transfer = 0;
};

// The profile the code points describe; empty where they describe sRGB (or leave the
// primaries or the transfer unspecified: taken as sRGB), and where they cannot be
// converted, with why in `unusable`.
std::vector<unsigned char> profileOfCodePoints(const CodePoints& points, std::string& unusable);

} // namespace decoder
