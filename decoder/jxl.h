// JPEG XL through libjxl, on this thread: the helper may start none, so libjxl is given
// no parallel runner.
#pragma once

#include "fastPaths.h"
#include "pictureBytes.h"

#include <optional>
#include <string>

namespace decoder {

// The bytes start with JPEG XL's codestream or container signature.
bool hasJxlSignature(Bytes bytes);

// The size as shown (the file's orientation applied) and the channels a decode gives,
// from the basic info alone; nothing, with why in `failure`, for a file libjxl
// rejects or a size over the pixel limit.
std::optional<PictureHeader> readJxlHeader(Bytes bytes, std::string& failure);

// The first frame (the picture itself, unless animated), oriented, into a 24-bit
// bitmap, 32-bit where it has alpha, 8-bit grey for a grey picture without; the
// pixels in sRGB where libjxl can give them so, else with their ICC profile attached.
// A size over the pixel limit is refused before anything is allocated for it. Null,
// with why in `failure`, when it cannot be had.
Bitmap loadJxl(Bytes bytes, std::string& failure);

} // namespace decoder
