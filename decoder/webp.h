// WebP through libwebp itself rather than FreeImage's reader, which asks libwebp for
// worker threads on pictures 512 pixels wide and more: the helper may start none.
#pragma once

#include "bitmap.h"

#include <span>

namespace decoder {

// The first frame of a WebP (the picture itself, unless animated), decoded on this
// thread into a 24-bit bitmap, or 32-bit where it has alpha; null when libwebp
// cannot decode it.
Bitmap loadWebp(std::span<const unsigned char> bytes);

} // namespace decoder
