// HEIF (HEIC and AVIF) through libheif, on this thread: HEVC through our own libde265
// plugin (hevcPlugin.h), AV1 through libaom, whose decoder starts no threads (dav1d,
// libheif's first choice, starts one per processor). libheif 1.15 gives the primary
// picture's size turned as shown only where the file lists irot after ispe, as cameras
// write them; later versions whatever the order.
#pragma once

#include "fastPaths.h"

#include <optional>
#include <string>

namespace decoder {

// libheif's start-up, which may load its codec plugins from files: done before the
// helper is confined. Later calls do nothing.
void startLibheif();

// The primary picture's size as shown (its rotation, mirroring and crop applied) and
// its channels: 4 where it has alpha, else 3. A size claimed over the pixel limit, or
// empty, fails; nothing, with why in `failure`, when libheif cannot read the file.
std::optional<PictureHeader> readHeifHeader(Bytes bytes, std::string& failure);

// The primary picture, transformed as the file asks, in a 24-bit bitmap, 32-bit where
// it has alpha; null, with why in `failure`, when it cannot be had, or when the coded
// picture's size is not the one the file declares. Its claimed size is checked as the
// header's is before anything is decoded.
Bitmap loadHeif(Bytes bytes, std::string& failure);

} // namespace decoder
