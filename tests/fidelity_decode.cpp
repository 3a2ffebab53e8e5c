#include "fidelity_decode.h"

#include "decode.h"

#include <string>

DecodedPicture redFirst(FIBITMAP* bitmap) {
    if (!bitmap) {
        return {};
    }
    DecodedPicture picture{static_cast<int>(FreeImage_GetWidth(bitmap)), static_cast<int>(FreeImage_GetHeight(bitmap)),
                           static_cast<int>(FreeImage_GetBPP(bitmap) / 8), {}};
    picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height * picture.channels);
    decoder::copyRedFirst(bitmap, picture.pixels);
    return picture;
}

DecodedPicture decodeForFidelity(std::span<const unsigned char> bytes) {
    std::string failure;
    return redFirst(decoder::decodePicture(bytes, "", 0, 0, failure).get());
}
