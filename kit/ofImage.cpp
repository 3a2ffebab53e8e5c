#include "ofImage.h"

#include "detail/ofPaths.h"
#include "detail/ofRenderer.h"
#include "ofLog.h"

#include <FreeImage.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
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
        FreeImage_SetOutputMessage([](FREE_IMAGE_FORMAT, const char* message) { ofLogWarning("ofImage", message); });
        return true;
    }();
    (void)routed;
}

// stat, not open: opening a FIFO would block until a writer comes.
bool isRegularFile(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// A picture is decoded only where its claimed size can be checked before FreeImage
// allocates it: from a header read alone, by our own reading (GIF), or because the
// format has one size (KOALA is 320x200). Among the others, FreeImage's PICT reader
// never returns on a file that is not one, a 38-byte DDS asks for petabytes and an
// 8-byte WBMP claiming 34464x34464 pixels takes 14 s. Its XPM reader reads past the
// end of short rows, so XPM is refused too.
bool safeToRead(FREE_IMAGE_FORMAT format) {
    const bool sizeCheckable = FreeImage_FIFSupportsNoPixels(format) || format == FIF_GIF || format == FIF_KOALA;
    return sizeCheckable && format != FIF_XPM && FreeImage_FIFSupportsReading(format);
}

FREE_IMAGE_FORMAT readableFormat(const std::string& path) {
    FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path.c_str(), 0);
    if (format == FIF_UNKNOWN) {
        format = FreeImage_GetFIFFromFilename(path.c_str());
    }
    return format != FIF_UNKNOWN && safeToRead(format) ? format : FIF_UNKNOWN;
}

int loadFlags(FREE_IMAGE_FORMAT format) { return format == FIF_JPEG ? JPEG_EXIFROTATE | JPEG_ACCURATE : 0; }

std::string overLimit(std::uint64_t width, std::uint64_t height) {
    return std::to_string(width) + "x" + std::to_string(height) + " pixels is more than the limit of " +
           std::to_string(maxPixels);
}

struct Header {
    FREE_IMAGE_FORMAT format = FIF_UNKNOWN;
    std::uint64_t width = 0, height = 0; // 0 where the format cannot read its header alone
    unsigned bitsPerPixel = 0;
    bool quarterTurn = false; // Exif orientation 5 to 8: shown with width and height swapped
};

bool exifQuarterTurn(FIBITMAP* bitmap) {
    FITAG* tag = nullptr;
    if (!FreeImage_GetMetadata(FIMD_EXIF_MAIN, bitmap, "Orientation", &tag) ||
        FreeImage_GetTagType(tag) != FIDT_SHORT) {
        return false;
    }
    const auto orientation = *static_cast<const WORD*>(FreeImage_GetTagValue(tag));
    return orientation >= 5 && orientation <= 8;
}

// FreeImage cannot read a GIF's header alone, so its claimed sizes are read here:
// the logical screen, and the first frame (FreeImage allocates that), found past
// the colour table and any extension blocks. Nothing where the file ends early.
std::vector<std::pair<std::uint64_t, std::uint64_t>> gifClaimedSizes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const auto byte = [&file] { return static_cast<unsigned>(file.get()); };
    const auto little16 = [&byte] {
        const unsigned low = byte();
        return low | byte() << 8;
    };
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes;
    file.ignore(6); // "GIF87a" or "GIF89a"
    const unsigned screenWidth = little16(), screenHeight = little16();
    const unsigned flags = byte();
    file.ignore(2 + ((flags & 0x80) ? 3 << ((flags & 7) + 1) : 0));
    if (!file) {
        return sizes;
    }
    sizes.emplace_back(screenWidth, screenHeight);
    for (unsigned block = byte(); file; block = byte()) {
        if (block == 0x2c) {
            file.ignore(4); // the frame's left and top
            const unsigned frameWidth = little16(), frameHeight = little16();
            if (file) {
                sizes.emplace_back(frameWidth, frameHeight);
            }
            break;
        }
        if (block != 0x21) {
            break;
        }
        file.ignore(1); // the extension's label, then its sub-blocks up to an empty one
        for (unsigned length = byte(); file && length != 0; length = byte()) {
            file.ignore(length);
        }
    }
    return sizes;
}

// Whether FreeImage may allocate a picture of the claimed size; says why not.
bool withinLimit(std::uint64_t width, std::uint64_t height, std::string& refusal) {
    if (width * height <= maxPixels) {
        return true;
    }
    refusal = overLimit(width, height);
    return false;
}

// The format, and the size where the format can read its header alone, so an
// oversized picture is refused before its pixels are allocated.
std::optional<Header> readHeader(const std::string& path, std::string& refusal) {
    if (!isRegularFile(path)) {
        return std::nullopt;
    }
    Header header{readableFormat(path)};
    if (header.format == FIF_UNKNOWN) {
        return std::nullopt;
    }
    if (header.format == FIF_GIF) {
        for (const auto& [width, height] : gifClaimedSizes(path)) {
            if (!withinLimit(width, height, refusal)) {
                return std::nullopt;
            }
        }
    }
    if (!FreeImage_FIFSupportsNoPixels(header.format)) {
        return header;
    }
    const Bitmap bitmap(FreeImage_Load(header.format, path.c_str(), loadFlags(header.format) | FIF_LOAD_NOPIXELS));
    if (!bitmap) {
        return std::nullopt;
    }
    header.width = FreeImage_GetWidth(bitmap.get());
    header.height = FreeImage_GetHeight(bitmap.get());
    header.bitsPerPixel = FreeImage_GetBPP(bitmap.get());
    header.quarterTurn = exifQuarterTurn(bitmap.get());
    return withinLimit(header.width, header.height, refusal) ? std::optional(header) : std::nullopt;
}

// FreeImage decodes a JPEG at the largest DCT scale whose longer side still reaches
// the hint; the hint is that longer side for the largest scale covering w x h.
int dctScaleHint(int fullWidth, int fullHeight, int w, int h) {
    for (const int denominator : {8, 4, 2}) {
        const int scaledWidth = (fullWidth + denominator - 1) / denominator;
        const int scaledHeight = (fullHeight + denominator - 1) / denominator;
        if (scaledWidth >= w && scaledHeight >= h) {
            return std::max(scaledWidth, scaledHeight);
        }
    }
    return 0; // full size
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
    return Bitmap(transparent ? FreeImage_ConvertTo32Bits(readable.get()) : FreeImage_ConvertTo24Bits(readable.get()));
}

struct Pixels {
    std::vector<unsigned char> bytes;
    int width = 0, height = 0, channels = 0;
};

// One row from FreeImage's channel order to red first.
template <std::size_t Channels>
void copyRowRedFirst(const BYTE* source, unsigned char* target, std::size_t width) {
    for (std::size_t x = 0; x < width; ++x, source += Channels, target += Channels) {
        target[0] = source[FI_RGBA_RED];
        target[1] = source[FI_RGBA_GREEN];
        target[2] = source[FI_RGBA_BLUE];
        if constexpr (Channels == 4) {
            target[3] = source[FI_RGBA_ALPHA];
        }
    }
}

// FreeImage keeps rows bottom-up, padded, in BGR(A) order on little-endian machines.
Pixels packedRedFirst(FIBITMAP* bitmap) {
    const std::size_t width = FreeImage_GetWidth(bitmap);
    const int height = static_cast<int>(FreeImage_GetHeight(bitmap));
    const std::size_t channels = FreeImage_GetBPP(bitmap) / 8;
    const std::size_t rowSize = width * channels;
    std::vector<unsigned char> pixels(rowSize * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        const BYTE* source = FreeImage_GetScanLine(bitmap, height - 1 - y);
        unsigned char* target = pixels.data() + rowSize * static_cast<std::size_t>(y);
        switch (channels) {
        case 3: copyRowRedFirst<3>(source, target, width); break;
        case 4: copyRowRedFirst<4>(source, target, width); break;
        default: std::copy(source, source + rowSize, target); break; // grey
        }
    }
    return {std::move(pixels), static_cast<int>(width), height, static_cast<int>(channels)};
}

void logRescaleFailure(int w, int h) {
    ofLogError("ofImage", "resize(): couldn't rescale to " + std::to_string(w) + "x" + std::to_string(h));
}

void logLoadFailure(const std::string& path, const std::string& refusal = "") {
    ofLogError("ofImage", "loadImage(): couldn't load image from \"" + path + "\"");
    if (!refusal.empty()) {
        ofLogError("ofImage", "loadImage(): " + refusal);
    }
}

} // namespace

void ofImage::clear() {
    pixels.clear();
    pixels.shrink_to_fit();
    jpegPending = false;
    width = height = channels = 0;
    texture.release();
}

// Takes over a decoded picture's pixels in the order the kit hands them out.
void ofImage::adopt(FIBITMAP* bitmap) {
    Pixels decoded = packedRedFirst(bitmap);
    pixels = std::move(decoded.bytes);
    width = decoded.width;
    height = decoded.height;
    channels = decoded.channels;
}

unsigned char* ofImage::getPixels() {
    decodePendingJpeg();
    return pixels.data();
}

void ofImage::draw(float x, float y) { draw(x, y, getWidth(), getHeight()); }

void ofImage::draw(float x, float y, float w, float h) {
    decodePendingJpeg();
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
    path = ofkit::detail::toDataPath(name);
    std::string refusal;
    const std::optional<Header> header = readHeader(path, refusal);
    if (!header) {
        logLoadFailure(path, refusal);
        return false;
    }
    if (header->format == FIF_JPEG && header->width > 0) {
        jpegPending = true;
        width = static_cast<int>(header->quarterTurn ? header->height : header->width);
        height = static_cast<int>(header->quarterTurn ? header->width : header->height);
        channels = header->bitsPerPixel == 8 ? 1 : 3;
        return true;
    }
    const Bitmap bitmap =
        toEightBitChannels(Bitmap(FreeImage_Load(header->format, path.c_str(), loadFlags(header->format))));
    if (!bitmap) {
        logLoadFailure(path);
        return false;
    }
    adopt(bitmap.get());
    return true;
}

// Decodes the kept JPEG: whole (0, 0), or straight to w x h, at the reduced scale
// that covers it and then through the bicubic filter, without copying the pixels
// out of FreeImage in between.
void ofImage::decodeJpeg(int w, int h) {
    const int hint = w > 0 ? dctScaleHint(width, height, w, h) : 0;
    jpegPending = false;
    Bitmap bitmap =
        toEightBitChannels(Bitmap(FreeImage_Load(FIF_JPEG, path.c_str(), loadFlags(FIF_JPEG) | (hint << 16))));
    if (!bitmap) {
        logLoadFailure(path);
        clear();
        return;
    }
    if (w > 0 && (FreeImage_GetWidth(bitmap.get()) != static_cast<unsigned>(w) ||
                  FreeImage_GetHeight(bitmap.get()) != static_cast<unsigned>(h))) {
        if (Bitmap scaled{FreeImage_Rescale(bitmap.get(), w, h, FILTER_BICUBIC)}) {
            bitmap = std::move(scaled);
        } else {
            logRescaleFailure(w, h);
        }
    }
    adopt(bitmap.get());
}

void ofImage::resize(int w, int h) {
    if (w <= 0 || h <= 0) {
        clear();
        return;
    }
    if (width == 0 || (w == width && h == height)) {
        return;
    }
    if (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > maxPixels) {
        ofLogError("ofImage", "resize(): " + overLimit(w, h));
        return;
    }
    if (jpegPending) {
        decodeJpeg(w, h);
        return;
    }
    // The filter treats each byte of a pixel alike, so red-first order survives as is.
    const unsigned bpp = static_cast<unsigned>(channels) * 8;
    const Bitmap source(
        FreeImage_ConvertFromRawBits(pixels.data(), width, height, width * channels, bpp, 0, 0, 0, TRUE));
    const Bitmap scaled(source ? FreeImage_Rescale(source.get(), w, h, FILTER_BICUBIC) : nullptr);
    if (!scaled) {
        logRescaleFailure(w, h);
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
