// TIFF through libtiff from memory (tiffBytes.h): the rows of the first directory, a
// strip's row or a row of tiles at a time, straight into the rescale. The 8-bit
// channels are those FreeImage's TIFF reader and our conversion give: RGB and RGB with
// an extra sample (alpha of any kind, its colours as stored) in 24 and 32 bits, 16-bit
// samples cut to their high byte (colours kept in 16 bits where a colour conversion
// reads them: colour.h), 8-bit grey as it is, 16-bit grey as RGB. Taken on only in the
// common photo layouts: unsigned samples of 8 or 16 bits, interleaved, grey (black at
// 0, no alpha) or RGB. The rows are rescaled as stored, then turned and mirrored as the
// Orientation tag says by the mend that turns FreeImage's (formatMends.h), on the
// picture at the size asked (its sides swapped for a quarter turn). Everything else,
// and a file libtiff gives up on, is left to FreeImage, which then judges it as before.
#pragma once

#include "fastPaths.h"

namespace decoder {

std::optional<PictureHeader> readTiffHeader(Bytes bytes);

// A null bitmap, with why in `failure`, for a size over the pixel limit.
std::optional<Bitmap> decodeTiffRows(Bytes bytes, unsigned width, unsigned height, std::string& failure);

} // namespace decoder
