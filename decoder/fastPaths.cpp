#include "fastPaths.h"

#include "jpegRows.h"
#include "pngRows.h"

namespace decoder {

std::optional<PictureHeader> readHeaderFast(FREE_IMAGE_FORMAT format, Bytes bytes) {
    switch (format) {
    case FIF_JPEG: return readJpegHeader(bytes);
    case FIF_PNG: return readPngHeader(bytes);
    default: return std::nullopt;
    }
}

std::optional<Bitmap> decodeFast(FREE_IMAGE_FORMAT format, Bytes bytes, unsigned width, unsigned height,
                                 std::string& failure) {
    switch (format) {
    case FIF_JPEG: return decodeJpegRows(bytes, width, height);
    case FIF_PNG: return decodePngRows(bytes, width, height, failure);
    default: return std::nullopt;
    }
}

} // namespace decoder
