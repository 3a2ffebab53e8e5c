#include "formatMends.h"

namespace decoder {

std::optional<std::vector<unsigned char>> mendBytes(FREE_IMAGE_FORMAT, std::span<const unsigned char>) {
    return std::nullopt;
}

Bitmap mendBitmap(FREE_IMAGE_FORMAT, std::span<const unsigned char>, Bitmap bitmap) { return bitmap; }

} // namespace decoder
