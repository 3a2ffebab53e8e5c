/*
 * Sends each format to its own reader. JPEG, PNG and TIFF have both a header reader and a
 * row-by-row decoder, while GIF and JPEG 2000 have only a header reader. Every other format gets
 * nothing, which leaves the caller to FreeImage.
 */
#include "fastPaths.h"

#include "gifHeader.h"
#include "jpeg2000Header.h"
#include "jpegRows.h"
#include "pngRows.h"
#include "tiffRows.h"

namespace decoder {

std::optional<PictureHeader> readHeaderFast(FREE_IMAGE_FORMAT format, Bytes bytes) {
    switch (format) {
    case FIF_JPEG: return readJpegHeader(bytes);
    case FIF_PNG: return readPngHeader(bytes);
    case FIF_TIFF: return readTiffHeader(bytes);
    case FIF_GIF: return readGifHeader(bytes);
    case FIF_J2K: return readJ2kHeader(bytes);
    case FIF_JP2: return readJp2Header(bytes);
    default: return std::nullopt;
    }
}

std::optional<Bitmap> decodeFast(FREE_IMAGE_FORMAT format, Bytes bytes, unsigned width, unsigned height,
                                 std::string& failure) {
    switch (format) {
    // The JPEG decoder is handed no failure string, so only the PNG and TIFF decoders can fill one
    // in.
    case FIF_JPEG: return decodeJpegRows(bytes, width, height);
    case FIF_PNG: return decodePngRows(bytes, width, height, failure);
    case FIF_TIFF: return decodeTiffRows(bytes, width, height, failure);
    default: return std::nullopt;
    }
}

} // namespace decoder
