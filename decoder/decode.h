// The helper's two requests on a picture's bytes, answered as protocol replies.
#pragma once

#include "pictureBytes.h"
#include "protocol.h"

#include <string>

namespace decoder {

// The format and, where FreeImage can read the header alone, the claimed size; a
// claim over the pixel limit fails here, before anything is allocated for it.
protocol::Reply readHeader(Bytes bytes, const std::string& name);

} // namespace decoder
