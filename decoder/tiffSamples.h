// TIFFs whose sample depth FreeImage refuses (2-bit grey, 12-bit grey or RGB, as
// ImageMagick writes them with -depth), read through libtiff from memory.
#pragma once

#include "bitmap.h"
#include "pictureBytes.h"

namespace decoder {

// Unsigned samples of 1 to 15 bits, one plane, grey (black or white at 0) with or without
// alpha, or RGB with or without alpha, scaled to 8 bits as ImageMagick scales them:
// v * 255 / (2^bits - 1), rounded. Grey gives 8-bit grey, RGB 24 bits, alpha 32 bits.
// Null for any other layout, a size over the pixel limit, or pixels libtiff cannot read.
Bitmap readTiffSamples(Bytes bytes);

} // namespace decoder
