// The helper's two requests on a picture's bytes.
#pragma once

#include "pictureBytes.h"
#include "protocol.h"

#include <span>
#include <string>

namespace decoder {

// The format and, where FreeImage can read the header alone, the claimed size; a
// claim over the pixel limit fails here, before anything is allocated for it.
protocol::Reply readHeader(Bytes bytes, const std::string& name);

// The picture at 8 bits per channel (1, 3 or 4 channels), rescaled to width x height
// unless those are 0. Null, with why in `failure`, when it cannot be had.
Bitmap decodePicture(Bytes bytes, const std::string& name, unsigned width, unsigned height, std::string& failure);

// The picture's pixels red first, top row first, rows unpadded, into `target`, which
// holds width x height x channels bytes.
void copyRedFirst(FIBITMAP* bitmap, std::span<unsigned char> target);

} // namespace decoder
