#include "claims.h"

#include "protocol.h"
#include "tiffBytes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace decoder {
namespace {

// Reads the bytes from the start; 0 past the end.
class ByteStream {
public:
    explicit ByteStream(Bytes bytes) : bytes(bytes) {}

    unsigned byte() {
        if (next >= bytes.size()) {
            ended = true;
            return 0;
        }
        return bytes[next++];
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
        if (count > bytes.size() - next) {
            next = bytes.size();
            ended = true;
            return;
        }
        next += count;
    }
    // Moves past the next byte of that value; false if the bytes end first.
    bool skipPast(unsigned char value) {
        const void* found =
            next < bytes.size() ? std::memchr(bytes.data() + next, value, bytes.size() - next) : nullptr;
        if (!found) {
            next = bytes.size();
            ended = true;
            return false;
        }
        next = static_cast<std::size_t>(static_cast<const unsigned char*>(found) - bytes.data()) + 1;
        return true;
    }
    bool hasEnded() const { return ended; }

private:
    Bytes bytes;
    std::size_t next = 0;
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

std::optional<std::string> refusedSize(ClaimedSize size) {
    if (size.first * size.second <= protocol::maxPixels) {
        return std::nullopt;
    }
    return protocol::overLimit(size.first, size.second);
}

std::optional<std::string> refusedJpeg(ByteStream& in) {
    const JpegClaim claim = jpegClaim(in);
    if (claim.frame) {
        if (auto refusal = refusedSize(*claim.frame)) {
            return refusal;
        }
    }
    if (claim.scans > maxJpegScans) {
        return "more than " + std::to_string(maxJpegScans) + " scans in one JPEG, which would take minutes to decode";
    }
    return std::nullopt;
}

// A TIFF's first directory (the picture FreeImage reads), read by libtiff without
// allocating for its pixels.
std::optional<std::string> refusedTiff(Bytes bytes) {
    TiffSource source{bytes};
    const Tiff tiff = openTiff(source);
    if (!tiff) {
        return std::nullopt;
    }
    return refusedSize({tiffField<std::uint32_t>(tiff.get(), TIFFTAG_IMAGEWIDTH),
                        tiffField<std::uint32_t>(tiff.get(), TIFFTAG_IMAGELENGTH)});
}

} // namespace

std::optional<std::string> refusedClaim(FREE_IMAGE_FORMAT format, Bytes bytes) {
    ByteStream in(bytes);
    if (format == FIF_JPEG) {
        return refusedJpeg(in);
    }
    if (format == FIF_TIFF) {
        return refusedTiff(bytes);
    }
    if (format != FIF_GIF) {
        return std::nullopt;
    }
    for (const ClaimedSize& size : gifClaimedSizes(in)) {
        if (auto refusal = refusedSize(size)) {
            return refusal;
        }
    }
    return std::nullopt;
}

} // namespace decoder
