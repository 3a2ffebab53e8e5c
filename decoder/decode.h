// The helper's two requests on a picture's bytes.
#pragma once

#include "pictureBytes.h"
#include "protocol.h"

#include <span>
#include <string>

namespace decoder {

// The format, the size as shown (an Exif or TIFF quarter turn applied) and the channels
// a decode will give. Claims the file's own header makes (sizes, a JPEG's scans) are
// checked first, and a size over the pixel limit fails before anything is allocated
// for it. A JPEG's, a PNG's, a GIF's, a JPEG 2000's or a PAM's header is read by our own
// readers (fastPaths.h, ownFormats.h); other formats whose header FreeImage cannot read
// alone, and files those readers leave to FreeImage, are decoded to learn it.
protocol::Reply readHeader(Bytes bytes, const std::string& name);

// The picture at 8 bits per channel (1, 3 or 4 channels), rescaled (bicubic) to
// width x height unless those are 0; a JPEG is first decoded at the DCT scale that
// covers that size. JPEGs and PNGs go row by row straight into the rescale
// (fastPaths.h). Null, with why in `failure`, when it cannot be had.
Bitmap decodePicture(Bytes bytes, const std::string& name, unsigned width, unsigned height, std::string& failure);

// The same through FreeImage alone, each picture whole before its rescale: what the
// fast paths must give.
Bitmap decodeWithFreeImage(Bytes bytes, const std::string& name, unsigned width, unsigned height, std::string& failure);

// The picture's pixels red first, top row first, rows unpadded, into `target`, which
// holds width x height x channels bytes.
void copyRedFirst(FIBITMAP* bitmap, std::span<unsigned char> target);

// As copyRedFirst, from row `firstRow` on, as many whole rows as `target` holds; the
// number of rows copied.
unsigned copyRowsRedFirst(FIBITMAP* bitmap, unsigned firstRow, std::span<unsigned char> target);

} // namespace decoder
