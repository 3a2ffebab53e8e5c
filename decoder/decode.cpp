#include "decode.h"

#include "formatMends.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace decoder {
namespace {

protocol::Reply failure(std::string_view message) {
    protocol::Reply reply;
    protocol::setMessage(reply, message);
    return reply;
}

} // namespace

protocol::Reply readHeader(Bytes bytes, const std::string& name) {
    const FREE_IMAGE_FORMAT format = formatOf(bytes, name);
    if (format == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(format)) {
        return failure("not a picture in a format FreeImage reads");
    }
    protocol::Reply reply;
    reply.format = format;
    if (FreeImage_FIFSupportsNoPixels(format)) {
        const std::optional<std::vector<unsigned char>> mended = mendBytes(format, bytes);
        const Bytes read = mended ? Bytes(*mended) : bytes;
        const Bitmap bitmap = mendBitmap(format, read, load(format, read, FIF_LOAD_NOPIXELS));
        if (!bitmap) {
            return failure("FreeImage could not read the header");
        }
        reply.width = FreeImage_GetWidth(bitmap.get());
        reply.height = FreeImage_GetHeight(bitmap.get());
        if (std::uint64_t{reply.width} * reply.height > protocol::maxPixels) {
            return failure(std::to_string(reply.width) + "x" + std::to_string(reply.height) +
                           " pixels is more than the limit of " + std::to_string(protocol::maxPixels));
        }
    }
    reply.outcome = protocol::Outcome::done;
    return reply;
}

} // namespace decoder
