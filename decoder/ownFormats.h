// Formats FreeImage has no value for, each read by its own library or our own code.
// protocol::Reply::format carries their values, which lie past FreeImage's.
#pragma once

#include "fastPaths.h"
#include "pictureBytes.h"

#include <cstdint>
#include <optional>
#include <string>

namespace decoder {

enum class OwnFormat : std::int32_t {
    heif = 1000,   // HEIF: HEIC (HEVC) and AVIF (AV1)
    jpegXl = 1001, // codestream or container
    pam = 1002,    // netpbm's P7
};

// By the bytes' signature, else by the name's extension where FreeImage knows none of
// the bytes (a PNG named .heic or a PNM named .pam is still FreeImage's).
std::optional<OwnFormat> ownFormatOf(Bytes bytes, const std::string& name);

// As readHeaderFast and decodeFast (fastPaths.h) promise, at the picture's own size;
// nothing, with why in `failure`, when the file cannot be read.
std::optional<PictureHeader> readOwnHeader(OwnFormat format, Bytes bytes, std::string& failure);
Bitmap loadOwn(OwnFormat format, Bytes bytes, std::string& failure);

} // namespace decoder
