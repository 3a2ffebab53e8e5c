// Pictures from files: opening a file once and keeping it open, checking what its
// header claims before any decoder allocates for it (our own readers for GIF and
// JPEG, FreeImage's header-only reads for the rest), decoding through FreeImage
// (whose TIFF reader is the system's libtiff), and converting the result to the
// kit's pixel layout. Every failure is logged with its reason. FreeImage's and
// libtiff's messages are routed into the log. The texture is the renderer's.
#include "ofImage.h"

#include "detail/ofPaths.h"
#include "detail/ofRenderer.h"
#include "ofLog.h"

#include <FreeImage.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

// A file opened at load time. The descriptor is only read with pread, at each
// reader's own position, so copies of a picture can share it.
struct ofImage::OpenFile {
    explicit OpenFile(int descriptor) : descriptor(descriptor) {}
    ~OpenFile() { close(descriptor); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    int descriptor;
    struct stat checked {}; // as it was when its header was checked
};

namespace {

// Larger claimed sizes would make FreeImage allocate gigabytes before failing.
constexpr std::uint64_t maxPixels = std::uint64_t{1} << 27;
// Normal progressive JPEGs have about ten scans; every scan makes the decoder go
// over the whole picture again, so thousands of them freeze the program.
constexpr int maxJpegScans = 300;

struct BitmapUnloader {
    void operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }
};
using Bitmap = std::unique_ptr<FIBITMAP, BitmapUnloader>;

// FreeImage asks libtiff about Exif tags libtiff does not know, and each question
// makes libtiff report an unknown tag: over a hundred lines for a valid file.
void logLibtiffMessage(const char* module, const char* format, va_list arguments) {
    std::array<char, 512> text{};
    std::vsnprintf(text.data(), text.size(), format, arguments);
    const std::string message = text.data();
    if (message.find("nknown field") != std::string::npos || message.find("nknown tag") != std::string::npos) {
        return;
    }
    ofLogWarning("ofImage", module ? std::string(module) + ": " + message : message);
}

void routeDecoderMessages() {
    static const bool routed = [] {
        FreeImage_SetOutputMessage([](FREE_IMAGE_FORMAT, const char* message) { ofLogWarning("ofImage", message); });
        TIFFSetWarningHandler(logLibtiffMessage);
        TIFFSetErrorHandler(logLibtiffMessage);
        return true;
    }();
    (void)routed;
}

// Reads the whole of the wanted bytes unless the file ends first; gives the count read.
std::size_t readAt(int descriptor, void* buffer, std::size_t wanted, off_t position) {
    std::size_t total = 0;
    while (total < wanted) {
        const ssize_t got =
            pread(descriptor, static_cast<char*>(buffer) + total, wanted - total, position + static_cast<off_t>(total));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
    }
    return total;
}

// FreeImage reads a file through these, from the descriptor at a position of its own.
struct HandleReader {
    int descriptor;
    off_t position = 0;
};

unsigned readThroughHandle(void* buffer, unsigned size, unsigned count, fi_handle handle) {
    auto& reader = *static_cast<HandleReader*>(handle);
    if (size == 0) {
        return 0;
    }
    const std::size_t got = readAt(reader.descriptor, buffer, std::size_t{size} * count, reader.position);
    reader.position += static_cast<off_t>(got);
    return static_cast<unsigned>(got / size);
}

int seekThroughHandle(fi_handle handle, long offset, int origin) {
    auto& reader = *static_cast<HandleReader*>(handle);
    off_t base = 0;
    if (origin == SEEK_CUR) {
        base = reader.position;
    } else if (origin == SEEK_END) {
        struct stat status {};
        if (fstat(reader.descriptor, &status) != 0) {
            return -1;
        }
        base = status.st_size;
    }
    if (base + offset < 0) {
        return -1;
    }
    reader.position = base + offset;
    return 0;
}

long tellThroughHandle(fi_handle handle) { return static_cast<long>(static_cast<HandleReader*>(handle)->position); }

FreeImageIO handleIo() {
    FreeImageIO io{};
    io.read_proc = readThroughHandle;
    io.seek_proc = seekThroughHandle;
    io.tell_proc = tellThroughHandle;
    return io;
}

// Our own header readers pull bytes from the start of the file, through a buffer.
class ByteStream {
public:
    explicit ByteStream(int descriptor) : descriptor(descriptor) {}

    // 0 once the file has ended.
    unsigned byte() {
        if (next == filled && !refill()) {
            return 0;
        }
        return buffer[next++];
    }
    unsigned little16() {
        const unsigned low = byte();
        return low | byte() << 8;
    }
    unsigned big16() {
        const unsigned high = byte();
        return high << 8 | byte();
    }
    void skip(std::size_t count) {
        while (count > 0 && !ended) {
            if (next == filled && !refill()) {
                return;
            }
            const std::size_t step = std::min(count, filled - next);
            next += step;
            count -= step;
        }
    }
    // Moves past the next byte of that value; false if the file ends first.
    bool skipPast(unsigned char value) {
        while (next < filled || refill()) {
            const auto* found =
                static_cast<const unsigned char*>(std::memchr(buffer.data() + next, value, filled - next));
            if (found) {
                next = static_cast<std::size_t>(found - buffer.data()) + 1;
                return true;
            }
            next = filled;
        }
        return false;
    }
    bool hasEnded() const { return ended; }

private:
    bool refill() {
        filled = ended ? 0 : readAt(descriptor, buffer.data(), buffer.size(), position);
        position += static_cast<off_t>(filled);
        next = 0;
        ended = filled == 0;
        return !ended;
    }

    int descriptor;
    off_t position = 0;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(std::size_t{1} << 16);
    std::size_t next = 0, filled = 0;
    bool ended = false;
};

using ClaimedSize = std::pair<std::uint64_t, std::uint64_t>;

// FreeImage cannot read a GIF's header alone, so its claimed sizes are read here:
// the logical screen, and the first frame (FreeImage allocates that), found past
// the colour table and any extension blocks. Nothing where the file ends early.
std::vector<ClaimedSize> gifClaimedSizes(ByteStream& in) {
    std::vector<ClaimedSize> sizes;
    in.skip(6); // "GIF87a" or "GIF89a"
    const unsigned screenWidth = in.little16(), screenHeight = in.little16();
    const unsigned flags = in.byte();
    in.skip(2 + ((flags & 0x80) ? 3 << ((flags & 7) + 1) : 0));
    if (in.hasEnded()) {
        return sizes;
    }
    sizes.emplace_back(screenWidth, screenHeight);
    for (unsigned block = in.byte(); !in.hasEnded(); block = in.byte()) {
        if (block == 0x2c) {
            in.skip(4); // the frame's left and top
            const unsigned frameWidth = in.little16(), frameHeight = in.little16();
            if (!in.hasEnded()) {
                sizes.emplace_back(frameWidth, frameHeight);
            }
            break;
        }
        if (block != 0x21) {
            break;
        }
        in.skip(1); // the extension's label, then its sub-blocks up to an empty one
        for (unsigned length = in.byte(); !in.hasEnded() && length != 0; length = in.byte()) {
            in.skip(length);
        }
    }
    return sizes;
}

// What a JPEG's markers claim: the size of its (first) frame header, and how many
// scans follow, counted up to one past the limit.
struct JpegClaim {
    std::optional<ClaimedSize> frame;
    int scans = 0;
};

constexpr unsigned startOfScan = 0xda, endOfImage = 0xd9;

// SOF0 to SOF15 but for DHT (C4), JPG (C8) and DAC (CC).
bool isFrameHeader(unsigned marker) {
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

// Markers without a length: start of image, restarts, TEM.
bool standsAlone(unsigned marker) { return marker == 0xd8 || (marker >= 0xd0 && marker <= 0xd7) || marker == 0x01; }

// The next marker: 0xff (any number of them), then a byte that is neither a
// stuffed zero nor a restart, which belong to entropy-coded data; 0 at the end.
unsigned nextMarker(ByteStream& in) {
    while (in.skipPast(0xff)) {
        unsigned marker = in.byte();
        while (marker == 0xff) {
            marker = in.byte();
        }
        if (marker != 0x00 && !(marker >= 0xd0 && marker <= 0xd7)) {
            return marker;
        }
    }
    return 0;
}

// Walks the segments and the entropy-coded data between them up to the end of the
// picture, without decoding; stops early once the scans are over the limit.
JpegClaim jpegClaim(ByteStream& in) {
    JpegClaim claim;
    if (in.byte() != 0xff || in.byte() != 0xd8) {
        return claim;
    }
    for (unsigned marker = nextMarker(in); !in.hasEnded() && marker != endOfImage; marker = nextMarker(in)) {
        if (standsAlone(marker)) {
            continue;
        }
        const unsigned length = in.big16(); // counts itself
        if (length < 2) {
            break;
        }
        if (isFrameHeader(marker) && !claim.frame && length >= 7) {
            in.skip(1); // sample precision
            const unsigned height = in.big16(), width = in.big16();
            claim.frame = ClaimedSize{width, height};
            in.skip(length - 7);
        } else {
            in.skip(length - 2);
        }
        if (marker == startOfScan && ++claim.scans > maxJpegScans) {
            break;
        }
    }
    return claim;
}

std::string overLimit(std::uint64_t width, std::uint64_t height) {
    return std::to_string(width) + "x" + std::to_string(height) + " pixels is more than the limit of " +
           std::to_string(maxPixels);
}

// Whether FreeImage may allocate a picture of the claimed size; says why not.
bool withinLimit(ClaimedSize size, std::string& refusal) {
    if (size.first * size.second <= maxPixels) {
        return true;
    }
    refusal = overLimit(size.first, size.second);
    return false;
}

// Our own reading of the sizes FreeImage would allocate for before it could check
// them, and of a JPEG's scan count.
bool ownHeaderCheckPasses(FREE_IMAGE_FORMAT format, int descriptor, std::string& refusal) {
    ByteStream in(descriptor);
    if (format == FIF_GIF) {
        const auto sizes = gifClaimedSizes(in);
        return std::all_of(sizes.begin(), sizes.end(), [&](ClaimedSize size) { return withinLimit(size, refusal); });
    }
    if (format != FIF_JPEG) {
        return true;
    }
    const JpegClaim claim = jpegClaim(in);
    if (claim.frame && !withinLimit(*claim.frame, refusal)) {
        return false;
    }
    if (claim.scans > maxJpegScans) {
        refusal =
            "more than " + std::to_string(maxJpegScans) + " scans in one JPEG, which would take minutes to decode";
        return false;
    }
    return true;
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

FREE_IMAGE_FORMAT detectFormat(int descriptor, const std::string& path) {
    FreeImageIO io = handleIo();
    HandleReader reader{descriptor};
    const FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromHandle(&io, &reader, 0);
    return format != FIF_UNKNOWN ? format : FreeImage_GetFIFFromFilename(path.c_str());
}

int loadFlags(FREE_IMAGE_FORMAT format) { return format == FIF_JPEG ? JPEG_EXIFROTATE | JPEG_ACCURATE : 0; }

Bitmap loadFromDescriptor(FREE_IMAGE_FORMAT format, int descriptor, int flags) {
    FreeImageIO io = handleIo();
    HandleReader reader{descriptor};
    return Bitmap(FreeImage_LoadFromHandle(format, &io, &reader, flags));
}

const char* const decodeFailure = "FreeImage could not decode it";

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

// The format, and the size where the format can read its header alone, so an
// oversized picture is refused before its pixels are allocated.
std::optional<Header> readHeader(int descriptor, const std::string& path, std::string& refusal) {
    Header header{detectFormat(descriptor, path)};
    if (header.format == FIF_UNKNOWN || !safeToRead(header.format)) {
        refusal = header.format == FIF_UNKNOWN ? "not a picture in a format FreeImage reads"
                                               : "not a picture in a format this program reads safely";
        return std::nullopt;
    }
    if (!ownHeaderCheckPasses(header.format, descriptor, refusal)) {
        return std::nullopt;
    }
    if (!FreeImage_FIFSupportsNoPixels(header.format)) {
        return header;
    }
    const Bitmap bitmap = loadFromDescriptor(header.format, descriptor, loadFlags(header.format) | FIF_LOAD_NOPIXELS);
    if (!bitmap) {
        refusal = decodeFailure;
        return std::nullopt;
    }
    header.width = FreeImage_GetWidth(bitmap.get());
    header.height = FreeImage_GetHeight(bitmap.get());
    header.bitsPerPixel = FreeImage_GetBPP(bitmap.get());
    header.quarterTurn = exifQuarterTurn(bitmap.get());
    return withinLimit({header.width, header.height}, refusal) ? std::optional(header) : std::nullopt;
}

// Every JPEG of a drop holds its file open until it is decoded or dropped, so a
// large drop can reach the soft limit on open files; the hard limit is the real one.
bool raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) {
        return false;
    }
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// O_NONBLOCK: opening a FIFO would block until a writer comes; it is refused by
// fstat right after.
int openForReading(const std::string& path) {
    const auto openOnce = [&path] { return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); };
    const int descriptor = openOnce();
    return descriptor < 0 && errno == EMFILE && raiseOpenFileLimit() ? openOnce() : descriptor;
}

std::string openFailure(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR: return "no such file";
    case EACCES:
    case EPERM: return "permission denied";
    case EMFILE:
    case ENFILE: return "too many files open at once";
    default: return std::generic_category().message(error);
    }
}

// A write changes the file's modification time (its change time also moves when
// the name is only removed or replaced, which leaves the bytes as they were).
bool sameFile(const struct stat& before, const struct stat& now) {
    return before.st_ino == now.st_ino && before.st_size == now.st_size &&
           before.st_mtim.tv_sec == now.st_mtim.tv_sec && before.st_mtim.tv_nsec == now.st_mtim.tv_nsec;
}
// libjpeg's scaled side is the side divided by the denominator, rounded up.
// FreeImage picks the denominator from the hint as the longer side divided by the
// hint, rounded down to 8, 4, 2 or 1; so the hint for a denominator is the longer
// side divided by it, rounded down (rounded up, an odd side would get the next
// finer scale).
int dctScaleHint(int fullWidth, int fullHeight, int w, int h) {
    for (const int denominator : {8, 4, 2}) {
        const int scaledWidth = (fullWidth + denominator - 1) / denominator;
        const int scaledHeight = (fullHeight + denominator - 1) / denominator;
        if (scaledWidth >= w && scaledHeight >= h) {
            return std::max(1, std::max(fullWidth, fullHeight) / denominator);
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

void logLoadFailure(const std::string& path, const std::string& reason) {
    ofLogError("ofImage", "loadImage(): couldn't load image from \"" + path + "\"");
    ofLogError("ofImage", "loadImage(): " + reason);
}

} // namespace

void ofImage::clear() {
    pixels.clear();
    pixels.shrink_to_fit();
    file.reset();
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

// Opens the file once, for every check and the decode.
bool ofImage::loadImage(const std::string& name) {
    routeDecoderMessages();
    clear();
    const ofkit::detail::PicturePath resolved = ofkit::detail::resolvePictureName(name);
    path = resolved.path;
    if (!resolved.problem.empty()) {
        logLoadFailure(path, resolved.problem);
        return false;
    }
    const int descriptor = openForReading(path);
    if (descriptor < 0) {
        logLoadFailure(path, openFailure(errno));
        return false;
    }
    auto opened = std::make_shared<OpenFile>(descriptor);
    if (fstat(descriptor, &opened->checked) != 0 || !S_ISREG(opened->checked.st_mode)) {
        logLoadFailure(path, S_ISDIR(opened->checked.st_mode) ? "a folder, not a file" : "not a regular file");
        return false;
    }
    if (opened->checked.st_size == 0) {
        logLoadFailure(path, "an empty file");
        return false;
    }
    std::string refusal;
    const std::optional<Header> header = readHeader(descriptor, path, refusal);
    if (!header) {
        logLoadFailure(path, refusal);
        return false;
    }
    if (header->format == FIF_JPEG && header->width > 0) {
        file = std::move(opened);
        width = static_cast<int>(header->quarterTurn ? header->height : header->width);
        height = static_cast<int>(header->quarterTurn ? header->width : header->height);
        channels = header->bitsPerPixel == 8 ? 1 : 3;
        return true;
    }
    const Bitmap bitmap = toEightBitChannels(loadFromDescriptor(header->format, descriptor, loadFlags(header->format)));
    if (!bitmap) {
        logLoadFailure(path, decodeFailure);
        return false;
    }
    adopt(bitmap.get());
    return true;
}

// Decodes the kept JPEG: whole (0, 0), or straight to w x h, at the reduced scale
// that covers it and then through the bicubic filter, without copying the pixels
// out of FreeImage in between. The checks made at load time hold only for the
// bytes they read, so a file written to since is refused.
void ofImage::decodeJpeg(int w, int h) {
    const int hint = w > 0 ? dctScaleHint(width, height, w, h) : 0;
    const std::shared_ptr<const OpenFile> jpeg = std::exchange(file, nullptr);
    struct stat now {};
    if (fstat(jpeg->descriptor, &now) != 0 || !sameFile(jpeg->checked, now)) {
        logLoadFailure(path, "the file changed after its header was checked");
        clear();
        return;
    }
    Bitmap bitmap =
        toEightBitChannels(loadFromDescriptor(FIF_JPEG, jpeg->descriptor, loadFlags(FIF_JPEG) | (hint << 16)));
    if (!bitmap) {
        logLoadFailure(path, decodeFailure);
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
    if (file) {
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
