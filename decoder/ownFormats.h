// Formats FreeImage has no value for, read by our own code. protocol::Reply::format
// carries their values, which lie past FreeImage's.
#pragma once

#include "pictureBytes.h"

#include <cstdint>
#include <optional>
#include <string>

namespace decoder {

enum class OwnFormat : std::int32_t { pam = 1002 };

// By the bytes' signature, else by the name's extension where FreeImage knows none of
// the bytes (a PNM named .pam is still FreeImage's).
std::optional<OwnFormat> ownFormatOf(Bytes bytes, const std::string& name);

} // namespace decoder
