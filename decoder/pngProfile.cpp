#include "pngProfile.h"

#include "codePoints.h"
#include "colour.h"
#include "pngChunks.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <optional>

namespace decoder {
namespace {

// The first chunk's data of the type, up to the first IDAT, where the format puts the
// colour chunks.
std::optional<std::span<const unsigned char>> chunkData(std::span<const unsigned char> png, std::string_view wanted) {
    std::optional<std::span<const unsigned char>> found;
    bool pastPixels = false;
    png::forEachChunk(png, [&](std::size_t at, std::size_t size) {
        const std::string_view type = png::typeOf(png, at);
        pastPixels = pastPixels || type == "IDAT";
        if (!found && !pastPixels && type == wanted) {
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

// cICP: colour primaries, transfer characteristics, matrix coefficients (0: RGB, the
// only one PNG holds) and the full-range flag, a byte each.
constexpr std::size_t cicpSize = 4;

std::vector<unsigned char> codePointProfile(std::span<const unsigned char> cicp, std::string& unusable) {
    if (cicp[2] != 0 || cicp[3] != 1) {
        unusable = "its code points give matrix coefficients " + std::to_string(cicp[2]) + " and full range " +
                   std::to_string(cicp[3]) + ", where a PNG holds full-range RGB";
        return {};
    }
    return profileOfCodePoints(CodePoints{cicp[0], cicp[1]}, unusable);
}

std::vector<unsigned char> iccProfile(std::span<const unsigned char> png) {
    const std::optional<std::span<const unsigned char>> data = chunkData(png, "iCCP");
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

} // namespace

// A cICP chunk takes precedence over iCCP, as the PNG format's third edition has it.
std::vector<unsigned char> pngColourProfile(std::span<const unsigned char> png, std::string& unusable) {
    const std::optional<std::span<const unsigned char>> cicp = chunkData(png, "cICP");
    if (cicp && cicp->size() == cicpSize) {
        return codePointProfile(*cicp, unusable);
    }
    return iccProfile(png);
}

} // namespace decoder
