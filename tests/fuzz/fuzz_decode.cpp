// libFuzzer target: the decoder helper's decoding code in this process, without its
// confinement: the header request (claims, FreeImage's header), then the decode
// request (mends, FreeImage, the 8-bit conversion, the rescale) and the copy out,
// as the helper answers them. The first byte picks the file name's extension among
// FreeImage's formats (some are known by their name alone), the second the size the
// decode is asked for; the rest is the file. A broken promise of decode.h traps.
#include "decode.h"
#include "protocol.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace decoder;

void require(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

std::string extensionFor(std::uint8_t selector) {
    const auto format = static_cast<FREE_IMAGE_FORMAT>(selector % FreeImage_GetFIFCount());
    const std::string extensions = FreeImage_GetFIFExtensionList(format);
    return extensions.substr(0, extensions.find(','));
}

void checkHeader(const protocol::Reply& header) {
    require(header.messageLength <= sizeof header.message);
    if (header.outcome != protocol::Outcome::done) {
        require(header.outcome == protocol::Outcome::failed && header.messageLength > 0);
        return;
    }
    require(std::uint64_t{header.width} * header.height <= protocol::maxPixels);
    require(header.channels == 0 || header.channels == 1 || header.channels == 3 || header.channels == 4);
}

struct Size {
    unsigned width = 0, height = 0;
};

// Half the selector values decode whole (0 x 0), as a picture shown at its own size;
// the others shrink the claimed size by a fraction, as a picture fitted to the window.
Size askedSize(const protocol::Reply& header, std::uint8_t selector) {
    if (selector < 128 || header.width == 0 || header.height == 0) {
        return {};
    }
    const unsigned share = selector - 127; // of 128: 1 to 128
    return {std::max(1u, static_cast<unsigned>(std::uint64_t{header.width} * share / 128)),
            std::max(1u, static_cast<unsigned>(std::uint64_t{header.height} * share / 128))};
}

// What the helper writes into the parent's buffer, with no byte to spare.
void checkDecoded(FIBITMAP* bitmap, Size asked) {
    const unsigned width = FreeImage_GetWidth(bitmap), height = FreeImage_GetHeight(bitmap);
    const unsigned channels = FreeImage_GetBPP(bitmap) / 8;
    require(FreeImage_GetImageType(bitmap) == FIT_BITMAP && FreeImage_GetBPP(bitmap) % 8 == 0);
    require(channels == 1 || channels == 3 || channels == 4);
    require(width > 0 && height > 0 && std::uint64_t{width} * height <= protocol::maxPixels);
    require(asked.width == 0 || (width == asked.width && height == asked.height));
    std::vector<unsigned char> pixels(std::size_t{width} * height * channels);
    copyRedFirst(bitmap, pixels);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::string name = "dropped." + extensionFor(data[0]);
    const Bytes bytes(data + 2, size - 2);
    const protocol::Reply header = readHeader(bytes, name);
    checkHeader(header);
    // The helper takes any decode request, whatever its header request said.
    const Size asked = askedSize(header, data[1]);
    std::string failure;
    const Bitmap bitmap = decodePicture(bytes, name, asked.width, asked.height, failure);
    if (!bitmap) {
        require(!failure.empty());
        return 0;
    }
    checkDecoded(bitmap.get(), asked);
    return 0;
}
