#include "pngProfile.h"

#include "colour.h"
#include "pngChunks.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <optional>

namespace decoder {
namespace {

// The first iCCP chunk's data, up to the first IDAT, where the format puts it.
std::optional<std::span<const unsigned char>> iccpData(std::span<const unsigned char> png) {
    std::optional<std::span<const unsigned char>> found;
    bool pastPixels = false;
    png::forEachChunk(png, [&](std::size_t at, std::size_t size) {
        const std::string_view type = png::typeOf(png, at);
        pastPixels = pastPixels || type == "IDAT";
        if (!found && !pastPixels && type == "iCCP") {
            found = png.subspan(at + png::dataAt, size - png::chunkOverhead);
        }
    });
    return found;
}

// As zlib's uncompress, stopping at `limit` bytes.
std::vector<unsigned char> inflated(std::span<const unsigned char> packed, std::size_t limit) {
    std::vector<unsigned char> result(std::min(limit, packed.size() * 4 + 4096));
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        return {};
    }
    stream.next_in = const_cast<unsigned char*>(packed.data());
    stream.avail_in = static_cast<uInt>(packed.size());
    int status = Z_OK;
    while (status == Z_OK) {
        if (stream.total_out == result.size()) {
            if (result.size() == limit) {
                break;
            }
            result.resize(std::min(limit, result.size() * 2));
        }
        stream.next_out = result.data() + stream.total_out;
        stream.avail_out = static_cast<uInt>(result.size() - stream.total_out);
        status = inflate(&stream, Z_NO_FLUSH);
    }
    result.resize(status == Z_OK || status == Z_STREAM_END ? stream.total_out : 0);
    inflateEnd(&stream);
    return result;
}

} // namespace

std::vector<unsigned char> pngColourProfile(std::span<const unsigned char> png) {
    const std::optional<std::span<const unsigned char>> data = iccpData(png);
    if (!data) {
        return {};
    }
    // A name of 1 to 79 bytes, its terminator, the compression method (0: zlib), the profile.
    const auto nameEnd = std::find(data->begin(), data->end(), 0);
    if (nameEnd == data->end() || data->end() - nameEnd < 2 || nameEnd[1] != 0) {
        return {};
    }
    return inflated(std::span(nameEnd + 2, data->end()), maxProfileBytes + 1);
}

} // namespace decoder
