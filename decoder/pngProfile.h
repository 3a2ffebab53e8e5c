// A PNG's colour profile (its iCCP chunk), read by us for both PNG readers: FreeImage's
// keeps none, and libpng drops a profile it finds fault with, silently.
#pragma once

#include <span>
#include <vector>

namespace decoder {

// The profile inflated, at most one byte over the largest accepted (colour.h), so a
// bomb costs no more; empty without one, or where its chunk cannot be inflated.
std::vector<unsigned char> pngColourProfile(std::span<const unsigned char> png);

} // namespace decoder
