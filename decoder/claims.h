// What a file's own header claims, read before FreeImage allocates for it: the sizes
// FreeImage would allocate before it could check them (a GIF's screen and first frame,
// a JPEG's frame, a TIFF's first picture, which the mends may read themselves), and a
// JPEG's scan count.
#pragma once

#include "pictureBytes.h"

#include <optional>
#include <string>

namespace decoder {

// Normal progressive JPEGs have about ten scans; every scan makes the decoder go over
// the whole picture again, so thousands of them take minutes.
inline constexpr int maxJpegScans = 300;

// Why the claims refuse the file, or nothing when they pass (or the format has none).
std::optional<std::string> refusedClaim(FREE_IMAGE_FORMAT format, Bytes bytes);

} // namespace decoder
