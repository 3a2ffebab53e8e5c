#include "tiffBytes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace decoder {
namespace {

TiffSource& sourceOf(thandle_t handle) { return *static_cast<TiffSource*>(handle); }

tmsize_t readBytes(thandle_t handle, void* buffer, tmsize_t size) {
    TiffSource& source = sourceOf(handle);
    const std::uint64_t remaining = source.bytes.size() - std::min<std::uint64_t>(source.position, source.bytes.size());
    const auto copied = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, static_cast<std::uint64_t>(size)));
    if (copied > 0) {
        std::memcpy(buffer, source.bytes.data() + source.position, copied);
    }
    source.position += copied;
    return static_cast<tmsize_t>(copied);
}

tmsize_t writeNothing(thandle_t, void*, tmsize_t) { return 0; }

// Anywhere from the start on; past the end, reads give nothing.
toff_t seekTo(thandle_t handle, toff_t offset, int origin) {
    TiffSource& source = sourceOf(handle);
    switch (origin) {
    case SEEK_SET: source.position = offset; break;
    case SEEK_CUR: source.position += offset; break;
    case SEEK_END: source.position = source.bytes.size() + offset; break;
    default: return static_cast<toff_t>(-1);
    }
    return source.position;
}

int closeNothing(thandle_t) { return 0; }

toff_t sizeOf(thandle_t handle) { return sourceOf(handle).bytes.size(); }

// libtiff maps nothing: it reads every strip through readBytes into its own buffers,
// which it may change in place.
int mapNothing(thandle_t, void**, toff_t*) { return 0; }
void unmapNothing(thandle_t, void*, toff_t) {}

} // namespace

Tiff openTiff(TiffSource& source) {
    return Tiff(TIFFClientOpen("picture", "rm", &source, readBytes, writeNothing, seekTo, closeNothing, sizeOf,
                               mapNothing, unmapNothing));
}

} // namespace decoder
