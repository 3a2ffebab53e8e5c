// PAM, netpbm's P7, which FreeImage does not read: our own reading of its header (WIDTH,
// HEIGHT, DEPTH, MAXVAL, TUPLTYPE up to ENDHDR, # comments) and of its samples.
#pragma once

#include "fastPaths.h"

#include <optional>
#include <string>

namespace decoder {

// "P7" on a line of its own; XV's thumbnails start "P7 332".
bool hasPamSignature(Bytes bytes);

// Grey, grey with alpha, RGB or RGBA, by TUPLTYPE (GRAYSCALE, BLACKANDWHITE, RGB and their
// _ALPHA kinds) or, without one, by DEPTH. Nothing, with why in `failure`, for another
// kind, a header that is not whole, or a size over the pixel limit.
std::optional<PictureHeader> readPamHeader(Bytes bytes, std::string& failure);

// The samples (MAXVAL up to 65535) at 8 bits, scaled as ImageMagick scales them
// (samplePixels.h). Null, with why in `failure`, where the header fails or the pixels
// end early.
Bitmap decodePam(Bytes bytes, std::string& failure);

} // namespace decoder
