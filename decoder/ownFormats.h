// Formats FreeImage does not read, each decoded by its own library. Their numbers in
// protocol::Reply::format lie outside FreeImage's FREE_IMAGE_FORMAT.
#pragma once

#include "pictureBytes.h"

#include <cstdint>
#include <optional>
#include <string>

namespace decoder {

enum class OwnFormat : std::int32_t {
    heif = 1000, // HEIF: HEIC (HEVC) and AVIF (AV1)
};

// The format from the bytes, else from the name's extension when FreeImage knows
// nothing of the bytes; nothing when neither is one of ours.
std::optional<OwnFormat> ownFormatOf(Bytes bytes, const std::string& name);

} // namespace decoder
