// A PNG's colour profile (its iCCP chunk, the one its cICP chunk's code points describe:
// codePoints.h, or the one its gAMA and cHRM chunks describe), read by us for both PNG
// readers: FreeImage's keeps none, and libpng drops a profile it finds fault with,
// silently. A gAMA chunk describes the samples' colour space as the PNG format (and
// every browser) has it: a power curve, with cHRM's chromaticities or else sRGB's, so
// each layout is converted alike; gAMA 1/2.2 (45455) with sRGB's chromaticities or none
// is sRGB itself.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace decoder {

// What a decoder makes of the picture: grey pixels (8-bit grey) take a grey profile
// where the profile is made from gAMA, colour ones an RGB profile.
enum class PngPixels { grey, colour };

// The profile inflated, at most one byte over the largest accepted (colour.h), so a
// bomb costs no more; empty without one. Empty too, with why in `unusable`, where its
// chunk is malformed or cannot be inflated, where it is for other pixels than a PNG
// holds (CMYK), and where code points cannot be converted.
std::vector<unsigned char> pngColourProfile(std::span<const unsigned char> png, PngPixels pixels,
                                            std::string& unusable);

} // namespace decoder
