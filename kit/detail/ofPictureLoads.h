// Pictures whose headers are still being read by the decoder.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ofkit::detail {

// How many helpers may run at once on a machine with `processors` and `memoryBytes`:
// one per processor, while their memory limits together stay within half of the
// memory (at least one).
std::size_t helpersAtOnce(std::size_t processors, std::uint64_t memoryBytes);

// Waits, the window's events flowing, until every header asked for is answered, and
// logs their failures in the order the pictures were loaded.
void settlePictureLoads();

// Whether a picture has failed for want of open files since the program started.
bool picturesRanOutOfFiles();

} // namespace ofkit::detail
