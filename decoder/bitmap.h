// A FreeImage bitmap that unloads itself: the one such type for everything that links
// FreeImage (the decoder helper, the kit, the renderer, tests and benchmarks).
#pragma once

#include <FreeImage.h>

#include <memory>

namespace decoder {

struct BitmapUnloader {
    void operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }
};
using Bitmap = std::unique_ptr<FIBITMAP, BitmapUnloader>;

} // namespace decoder
