// libtiff reading a TIFF's bytes from memory, never by path: for what the mends read of
// a TIFF themselves (its orientation, the sample depths FreeImage refuses).
#pragma once

#include "pictureBytes.h"

#include <tiffio.h>

#include <cstdint>
#include <memory>

namespace decoder {

// The bytes libtiff reads and where it is in them; it outlives the TIFF opened on it.
struct TiffSource {
    Bytes bytes;
    std::uint64_t position = 0;
};

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using Tiff = std::unique_ptr<TIFF, TiffCloser>;

// The file opened at its first directory; null where libtiff cannot read that.
Tiff openTiff(TiffSource& source);

// A tag of the first directory as libtiff gives it (its default where the file has none).
template <typename Value>
Value tiffField(TIFF* tiff, ttag_t tag) {
    Value value{};
    TIFFGetFieldDefaulted(tiff, tag, &value);
    return value;
}

} // namespace decoder
