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

// As fread: whole items only, none past the end.
unsigned readItems(void* buffer, unsigned size, unsigned count, fi_handle handle) {
    Reader& reader = readerOf(handle);
    if (size == 0 || reader.position >= reader.bytes.size()) {
        return 0;
    }
    const std::size_t items = std::min<std::size_t>(count, (reader.bytes.size() - reader.position) / size);
    std::memcpy(buffer, reader.bytes.data() + reader.position, items * size);
    reader.position += items * size;
    return static_cast<unsigned>(items);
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
