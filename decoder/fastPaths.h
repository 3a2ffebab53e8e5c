// Our own readers for the common formats, beside FreeImage: JPEG through libjpeg, PNG
// through libpng and TIFF through libtiff, row by row straight into the rescale (reduction.h), so a picture
// wanted smaller never exists at full size. They give what the FreeImage path gives
// (decode.h): the same header, the same 8-bit channels, the same pixels where no
// rescale happens. Whatever they do not take on (an unusual layout, a file their
// library gives up on) is left to FreeImage, which then judges it as before. GIF and
// JPEG 2000 headers are read from their own bytes (gifHeader.h, jpeg2000Header.h), as
// FreeImage could only learn them by decoding the picture.
#pragma once

#include "pictureBytes.h"

#include <optional>
#include <string>

namespace decoder {

// The size as shown (an Exif orientation applied) and the channels a decode gives.
struct PictureHeader {
    unsigned width = 0, height = 0, channels = 0;
};

// Nothing when the format has no fast path or the fast path does not take the file.
std::optional<PictureHeader> readHeaderFast(FREE_IMAGE_FORMAT format, Bytes bytes);

// The picture at width x height (its own size when those are 0), rescaled as FreeImage's
// bicubic would rescale it; a null bitmap, with why in `failure`, for a size over the
// pixel limit. Nothing when the fast path does not take the file.
std::optional<Bitmap> decodeFast(FREE_IMAGE_FORMAT format, Bytes bytes, unsigned width, unsigned height,
                                 std::string& failure);

} // namespace decoder
