#include "fidelity_decode.h"

#include "decode.h"

#include <string>

DecodedPicture decodeForFidelity(std::span<const unsigned char> bytes) {
    std::string failure;
    const decoder::Bitmap bitmap = decoder::decodePicture(bytes, "", 0, 0, failure);
    if (!bitmap) {
        return {};
    }
    DecodedPicture picture{static_cast<int>(FreeImage_GetWidth(bitmap.get())),
                           static_cast<int>(FreeImage_GetHeight(bitmap.get())),
                           static_cast<int>(FreeImage_GetBPP(bitmap.get()) / 8),
                           {}};
    picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height * picture.channels);
    decoder::copyRedFirst(bitmap.get(), picture.pixels);
    return picture;
}
