// Formats FreeImage does not read, each decoded by its own library. Their values lie
// outside FreeImage's FREE_IMAGE_FORMAT, so a reply's format tells them apart.
#pragma once

#include "fastPaths.h"
#include "pictureBytes.h"

#include <cstdint>
#include <optional>
#include <string>

namespace decoder {

enum class OwnFormat : std::int32_t {
    jpegXl = 1001,
};

// From the bytes' signature, else from the file name's extension where FreeImage
// knows the bytes as none of its formats.
std::optional<OwnFormat> ownFormatOf(Bytes bytes, const std::string& name);

// As readHeaderFast and decodeFast (fastPaths.h) promise, at the picture's own size;
// nothing, with why in `failure`, when the file cannot be read.
std::optional<PictureHeader> readOwnHeader(OwnFormat format, Bytes bytes, std::string& failure);
Bitmap loadOwn(OwnFormat format, Bytes bytes, std::string& failure);

} // namespace decoder
