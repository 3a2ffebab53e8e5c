#include "fidelity_decode.h"

#include "formatMends.h"

#include <FreeImage.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace {

using decoder::Bitmap;

// The memory FreeImage reads a file from; closed when it goes.
struct MemoryCloser {
    void operator()(FIMEMORY* memory) const { FreeImage_CloseMemory(memory); }
};
using Memory = std::unique_ptr<FIMEMORY, MemoryCloser>;

Memory openMemory(std::span<const unsigned char> bytes) {
    return Memory(FreeImage_OpenMemory(const_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size())));
}

Bitmap loadMended(std::span<const unsigned char> bytes) {
    const FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromMemory(openMemory(bytes).get(), 0);
    if (format == FIF_UNKNOWN) {
        return nullptr;
    }
    const std::optional<std::vector<unsigned char>> mended = decoder::mendBytes(format, bytes);
    const std::span<const unsigned char> read = mended ? std::span<const unsigned char>(*mended) : bytes;
    Bitmap bitmap(FreeImage_LoadFromMemory(format, openMemory(read).get(), 0));
    return decoder::mendBitmap(format, bytes, std::move(bitmap));
}

// 24 and 32-bit pictures as they are, every other one to 32 bits where it has
// transparency, else to 24 (16-bit grey through 8-bit grey first).
Bitmap eightBitChannels(Bitmap bitmap) {
    const unsigned bpp = FreeImage_GetBPP(bitmap.get());
    if (FreeImage_GetImageType(bitmap.get()) == FIT_BITMAP && (bpp == 24 || bpp == 32)) {
        return bitmap;
    }
    const bool transparent = FreeImage_IsTransparent(bitmap.get());
    if (FreeImage_GetImageType(bitmap.get()) == FIT_UINT16) {
        bitmap = Bitmap(FreeImage_ConvertTo8Bits(bitmap.get()));
    }
    if (!bitmap) {
        return nullptr;
    }
    return Bitmap(transparent ? FreeImage_ConvertTo32Bits(bitmap.get()) : FreeImage_ConvertTo24Bits(bitmap.get()));
}

DecodedPicture redFirstTopDown(FIBITMAP* bitmap) {
    DecodedPicture picture{static_cast<int>(FreeImage_GetWidth(bitmap)),
                           static_cast<int>(FreeImage_GetHeight(bitmap)),
                           static_cast<int>(FreeImage_GetBPP(bitmap) / 8),
                           {}};
    for (int y = picture.height - 1; y >= 0; --y) {
        const BYTE* pixel = FreeImage_GetScanLine(bitmap, y);
        for (int x = 0; x < picture.width; ++x, pixel += picture.channels) {
            picture.pixels.insert(picture.pixels.end(),
                                  {pixel[FI_RGBA_RED], pixel[FI_RGBA_GREEN], pixel[FI_RGBA_BLUE]});
            if (picture.channels == 4) {
                picture.pixels.push_back(pixel[FI_RGBA_ALPHA]);
            }
        }
    }
    return picture;
}

} // namespace

DecodedPicture decodeForFidelity(std::span<const unsigned char> bytes) {
    const Bitmap bitmap = eightBitChannels(loadMended(bytes));
    return bitmap ? redFirstTopDown(bitmap.get()) : DecodedPicture{};
}
