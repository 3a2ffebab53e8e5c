// Pictures whose headers are still being read by the decoder.
#pragma once

namespace ofkit::detail {

// Waits, the window's events flowing, until every header asked for is answered, and
// logs their failures in the order the pictures were loaded.
void settlePictureLoads();

} // namespace ofkit::detail
