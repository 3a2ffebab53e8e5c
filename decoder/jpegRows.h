// JPEG through libjpeg: the header from the markers alone (never the scans, which a
// progressive file would make libjpeg read whole), and the rows decoded at the DCT
// scale that covers the size asked, straight into the rescale. As FreeImage reads a
// JPEG: accurate integer DCT, CMYK as Adobe writes it (inverted), the Exif orientation
// applied. Nothing where libjpeg gives up: FreeImage then judges the file.
#pragma once

#include "fastPaths.h"

namespace decoder {

std::optional<PictureHeader> readJpegHeader(Bytes bytes);

std::optional<Bitmap> decodeJpegRows(Bytes bytes, unsigned width, unsigned height);

} // namespace decoder
