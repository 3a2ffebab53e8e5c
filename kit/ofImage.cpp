#include "ofImage.h"

#include "detail/ofPaths.h"
#include "detail/ofRenderer.h"
#include "ofLog.h"

#include <FreeImage.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Larger claimed sizes would make FreeImage allocate gigabytes before failing.
constexpr std::uint64_t maxPixels = std::uint64_t{1} << 27;

struct BitmapUnloader {
    void operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }
};
using Bitmap = std::unique_ptr<FIBITMAP, BitmapUnloader>;

void routeFreeImageMessages() {
    static const bool routed = [] {
        FreeImage_SetOutputMessage(
            [](FREE_IMAGE_FORMAT, const char* message) { ofLogWarning("ofImage", message); });
        return true;
    }();
    (void)routed;
}

// stat, not open: opening a FIFO would block until a writer comes.
bool isRegularFile(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

FREE_IMAGE_FORMAT readableFormat(const std::string& path) {
    FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path.c_str(), 0);
    if (format == FIF_UNKNOWN) {
        format = FreeImage_GetFIFFromFilename(path.c_str());
    }
    return format != FIF_UNKNOWN && FreeImage_FIFSupportsReading(format) ? format : FIF_UNKNOWN;
}

int loadFlags(FREE_IMAGE_FORMAT format) { return format == FIF_JPEG ? JPEG_EXIFROTATE | JPEG_ACCURATE : 0; }

std::string overLimit(std::uint64_t width, std::uint64_t height) {
    return std::to_string(width) + "x" + std::to_string(height) + " pixels is more than the limit of " +
           std::to_string(maxPixels);
}

// Reads the header alone where the format allows it, so an oversized picture is
// refused before its pixels are allocated.
bool headerAcceptable(FREE_IMAGE_FORMAT format, const std::string& path, std::string& refusal) {
    if (!FreeImage_FIFSupportsNoPixels(format)) {
        return true;
    }
    const Bitmap header(FreeImage_Load(format, path.c_str(), loadFlags(format) | FIF_LOAD_NOPIXELS));
    if (!header) {
        return false;
    }
    const std::uint64_t width = FreeImage_GetWidth(header.get());
    const std::uint64_t height = FreeImage_GetHeight(header.get());
    if (width * height > maxPixels) {
        refusal = overLimit(width, height);
        return false;
    }
    return true;
}

Bitmap decode(const std::string& path, std::string& refusal) {
    if (!isRegularFile(path)) {
        return nullptr;
    }
    const FREE_IMAGE_FORMAT format = readableFormat(path);
    if (format == FIF_UNKNOWN || !headerAcceptable(format, path, refusal)) {
        return nullptr;
    }
    return Bitmap(FreeImage_Load(format, path.c_str(), loadFlags(format)));
}

// 8-bit grey with a linear palette, 24-bit and 32-bit pictures are used as decoded.
bool isPlain(FIBITMAP* bitmap) {
    if (FreeImage_GetImageType(bitmap) != FIT_BITMAP) {
        return false;
    }
    switch (FreeImage_GetBPP(bitmap)) {
    case 8: return FreeImage_GetColorType(bitmap) == FIC_MINISBLACK;
    case 24:
    case 32: return true;
    default: return false;
    }
}

// FreeImage's 24/32-bit converters read only FIT_BITMAP, FIT_RGB16 and FIT_RGBA16.
Bitmap toReadableByConverters(Bitmap bitmap) {
    switch (FreeImage_GetImageType(bitmap.get())) {
    case FIT_BITMAP:
    case FIT_RGB16:
    case FIT_RGBA16: return bitmap;
    case FIT_UINT16: return Bitmap(FreeImage_ConvertTo8Bits(bitmap.get()));
    case FIT_RGBF:
    case FIT_RGBAF: return Bitmap(FreeImage_ToneMapping(bitmap.get(), FITMO_DRAGO03));
    default: return Bitmap(FreeImage_ConvertToStandardType(bitmap.get(), TRUE));
    }
}

// Leaves 1, 3 or 4 channels of 8 bits; transparency decides between RGB and RGBA.
Bitmap toEightBitChannels(Bitmap bitmap) {
    if (isPlain(bitmap.get())) {
        return bitmap;
    }
    const bool transparent = FreeImage_IsTransparent(bitmap.get());
    const Bitmap readable = toReadableByConverters(std::move(bitmap));
    if (!readable) {
        return nullptr;
    }
    return Bitmap(transparent ? FreeImage_ConvertTo32Bits(readable.get())
                              : FreeImage_ConvertTo24Bits(readable.get()));
}

// FreeImage keeps rows bottom-up, padded, in BGR(A) order on little-endian machines.
std::vector<unsigned char> packedRedFirst(FIBITMAP* bitmap) {
    static constexpr std::size_t sourceChannel[] = {FI_RGBA_RED, FI_RGBA_GREEN, FI_RGBA_BLUE, FI_RGBA_ALPHA};
    const std::size_t width = FreeImage_GetWidth(bitmap);
    const int height = static_cast<int>(FreeImage_GetHeight(bitmap));
    const std::size_t channels = FreeImage_GetBPP(bitmap) / 8;
    const std::size_t rowSize = width * channels;
    std::vector<unsigned char> pixels(rowSize * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        const BYTE* source = FreeImage_GetScanLine(bitmap, height - 1 - y);
        unsigned char* target = pixels.data() + rowSize * static_cast<std::size_t>(y);
        for (std::size_t i = 0; i < rowSize; ++i) {
            const std::size_t channel = i % channels;
            const std::size_t from = channels == 1 ? i : i - channel + sourceChannel[channel];
            target[i] = source[from];
        }
    }
    return pixels;
}

} // namespace

void ofImage::clear() {
    pixels.clear();
    pixels.shrink_to_fit();
    width = height = channels = 0;
    texture.release();
}

void ofImage::draw(float x, float y) { draw(x, y, getWidth(), getHeight()); }

void ofImage::draw(float x, float y, float w, float h) {
    if (pixels.empty()) {
        ofLogWarning("ofGLRenderer", "drawing an unallocated texture");
        return;
    }
    if (!ofkit::detail::hasContext()) {
        return;
    }
    if (!texture.isLoaded()) {
        texture.upload(pixels.data(), width, height, channels);
    }
    ofkit::detail::drawTexture(texture, x, y, w, h);
}

bool ofImage::loadImage(const std::string& name) {
    routeFreeImageMessages();
    clear();
    const std::string path = ofkit::detail::toDataPath(name);
    std::string refusal;
    Bitmap bitmap = decode(path, refusal);
    if (bitmap) {
        bitmap = toEightBitChannels(std::move(bitmap));
    }
    if (!bitmap) {
        ofLogError("ofImage", "loadImage(): couldn't load image from \"" + path + "\"");
        if (!refusal.empty()) {
            ofLogError("ofImage", "loadImage(): " + refusal);
        }
        return false;
    }
    pixels = packedRedFirst(bitmap.get());
    width = static_cast<int>(FreeImage_GetWidth(bitmap.get()));
    height = static_cast<int>(FreeImage_GetHeight(bitmap.get()));
    channels = static_cast<int>(FreeImage_GetBPP(bitmap.get()) / 8);
    return true;
}

void ofImage::resize(int w, int h) {
    if (w <= 0 || h <= 0) {
        clear();
        return;
    }
    if (pixels.empty() || (w == width && h == height)) {
        return;
    }
    if (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > maxPixels) {
        ofLogError("ofImage", "resize(): " + overLimit(w, h));
        return;
    }
    // The filter treats each byte of a pixel alike, so red-first order survives as is.
    const unsigned bpp = static_cast<unsigned>(channels) * 8;
    const Bitmap source(
        FreeImage_ConvertFromRawBits(pixels.data(), width, height, width * channels, bpp, 0, 0, 0, TRUE));
    const Bitmap scaled(source ? FreeImage_Rescale(source.get(), w, h, FILTER_BICUBIC) : nullptr);
    if (!scaled) {
        ofLogError("ofImage", "resize(): couldn't rescale to " + std::to_string(w) + "x" + std::to_string(h));
        return;
    }
    // A fresh buffer: after a downscale the old one would hold on to its larger size.
    std::vector<unsigned char> resized(static_cast<std::size_t>(w * h * channels)); // under the limit: no overflow
    FreeImage_ConvertToRawBits(resized.data(), scaled.get(), w * channels, bpp, 0, 0, 0, TRUE);
    pixels = std::move(resized);
    width = w;
    height = h;
    texture.release(); // it shows the old pixels
}
