#include "pictureBytes.h"

#include "webp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

struct Reader {
    decoder::Bytes bytes;
    std::size_t position = 0;
};

Reader& readerOf(fi_handle handle) { return *static_cast<Reader*>(handle); }

// As fread, counting whole items only, but what a short read leaves of the buffer is
// zeroed: FreeImage's format checks read fixed-size headers without looking at the
// count, and would otherwise decide on whatever the buffer held before.
unsigned readItems(void* buffer, unsigned size, unsigned count, fi_handle handle) {
    Reader& reader = readerOf(handle);
    const std::size_t wanted = std::size_t{size} * count;
    const std::size_t remaining = reader.bytes.size() - std::min(reader.position, reader.bytes.size());
    const std::size_t copied = std::min(wanted, remaining);
    auto* const target = static_cast<unsigned char*>(buffer);
    if (copied > 0) {
        std::memcpy(target, reader.bytes.data() + reader.position, copied);
    }
    std::fill(target + copied, target + wanted, 0);
    reader.position += copied;
    return size == 0 ? 0 : static_cast<unsigned>(copied / size);
}

unsigned writeNothing(void*, unsigned, unsigned, fi_handle) { return 0; }

// As fseek: anywhere from the start on, past the end too (reads there give nothing).
int seek(fi_handle handle, long offset, int origin) {
    Reader& reader = readerOf(handle);
    long base = 0;
    switch (origin) {
    case SEEK_SET: break;
    case SEEK_CUR: base = static_cast<long>(reader.position); break;
    case SEEK_END: base = static_cast<long>(reader.bytes.size()); break;
    default: return -1;
    }
    if (offset < -base || offset > std::numeric_limits<long>::max() - base) {
        return -1;
    }
    reader.position = static_cast<std::size_t>(base + offset);
    return 0;
}

long tell(fi_handle handle) { return static_cast<long>(readerOf(handle).position); }

FreeImageIO io{readItems, writeNothing, seek, tell};

} // namespace

namespace decoder {

FREE_IMAGE_FORMAT formatOf(Bytes bytes, const std::string& name) {
    Reader reader{bytes};
    const FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromHandle(&io, &reader, 0);
    return format != FIF_UNKNOWN ? format : FreeImage_GetFIFFromFilename(name.c_str());
}

Bitmap load(FREE_IMAGE_FORMAT format, Bytes bytes, int flags) {
    if (format == FIF_WEBP && (flags & FIF_LOAD_NOPIXELS) == 0) {
        return loadWebp(bytes);
    }
    Reader reader{bytes};
    return Bitmap(FreeImage_LoadFromHandle(format, &io, &reader, flags));
}

} // namespace decoder
