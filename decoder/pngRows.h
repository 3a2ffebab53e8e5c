// PNG through libpng, reading the file's bytes where they lie: the header from IHDR
// and the chunks up to the first IDAT, then the rows one by one straight into the
// rescale. Text and other metadata chunks are skipped unread by libpng (FreeImage
// would inflate and keep each one). The 8-bit channels are those FreeImage's PNG reader
// and our conversion give: 16-bit samples cut to their high byte (colours kept in 16
// bits where a colour conversion reads them, giving 8: colour.h), grey under 8 bits
// and 16-bit grey as RGB, a palette expanded (with alpha where it has a tRNS chunk).
// Not taken on, so left to FreeImage: interlaced files (Adam7 needs the whole picture
// at once), grey or RGB with a tRNS colour, a palette that is exactly the grey ramp,
// and a gamma other than the usual 1/2.2, which FreeImage corrects.
#pragma once

#include "fastPaths.h"

namespace decoder {

std::optional<PictureHeader> readPngHeader(Bytes bytes);

// A null bitmap, with why in `failure`, for a size over the pixel limit.
std::optional<Bitmap> decodePngRows(Bytes bytes, unsigned width, unsigned height, std::string& failure);

} // namespace decoder
