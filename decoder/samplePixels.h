// The 8-bit pictures our own readers of uncommon layouts make (tiffSamples.h, pam.h):
// grey as 8-bit grey, grey with alpha as RGBA, RGB as 24 bits, RGBA as 32 bits, which the
// conversion to 8-bit channels then takes as they are.
#pragma once

#include "bitmap.h"

#include <array>
#include <cstdint>
#include <vector>

namespace decoder {

// For 1 to 4 samples a pixel.
Bitmap allocateForSamples(std::uint32_t width, std::uint32_t height, unsigned samples);

// Bytes a pixel takes in such a picture.
unsigned pixelBytesFor(unsigned samples);

// One pixel's samples, already at 8 bits, at `target` in FreeImage's channel order.
void putSamples(BYTE* target, unsigned samples, const std::array<BYTE, 4>& values);

// Each sample value 0..top at 8 bits as ImageMagick scales it: v * 255 / top, rounded;
// inverted, top is black.
std::vector<BYTE> scaleTable(unsigned top, bool inverted);

} // namespace decoder
