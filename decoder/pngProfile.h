// A PNG's colour profile (its iCCP chunk, or the one its cICP chunk's code points
// describe: codePoints.h), read by us for both PNG readers: FreeImage's keeps none, and
// libpng drops a profile it finds fault with, silently.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace decoder {

// The profile inflated, at most one byte over the largest accepted (colour.h), so a
// bomb costs no more; empty without one, or where its chunk cannot be inflated. Empty
// too where code points cannot be converted, with why in `unusable`.
std::vector<unsigned char> pngColourProfile(std::span<const unsigned char> png, std::string& unusable);

} // namespace decoder
