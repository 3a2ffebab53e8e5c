// FreeImage reading a picture's bytes from memory, through our own FreeImageIO: never
// by path, and a mend can hand it a corrected copy of the bytes instead. WebP pixels
// come from libwebp directly (webp.h).
#pragma once

#include "bitmap.h"

#include <span>
#include <string>

namespace decoder {

using Bytes = std::span<const unsigned char>;

// The format from the bytes, else from the file name's extension (some formats have
// no signature); FIF_UNKNOWN when FreeImage reads neither.
FREE_IMAGE_FORMAT formatOf(Bytes bytes, const std::string& name);

Bitmap load(FREE_IMAGE_FORMAT format, Bytes bytes, int flags);

} // namespace decoder
