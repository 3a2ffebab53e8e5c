#include "pngText.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace decoder {
namespace {

constexpr std::size_t signatureSize = 8;
constexpr std::size_t chunkOverhead = 12; // length, type, CRC

std::uint32_t bigEndian32(const unsigned char* bytes) {
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

bool isText(const unsigned char* type) {
    const std::string_view name(reinterpret_cast<const char*>(type), 4);
    return name == "tEXt" || name == "zTXt" || name == "iTXt";
}

// Calls `visit` with each whole chunk's offset and size, in order; gives where the
// whole chunks end.
template <typename Visit>
std::size_t forEachChunk(std::span<const unsigned char> png, Visit visit) {
    std::size_t position = std::min(signatureSize, png.size());
    while (png.size() - position >= chunkOverhead) {
        const std::uint64_t size = chunkOverhead + std::uint64_t{bigEndian32(png.data() + position)};
        if (size > png.size() - position) {
            break;
        }
        visit(position, static_cast<std::size_t>(size));
        position += size;
    }
    return position;
}

} // namespace

// Looked for first, so a PNG without text (nearly all) is not copied.
std::optional<std::vector<unsigned char>> withoutTextChunks(std::span<const unsigned char> png) {
    bool hasText = false;
    forEachChunk(png, [&](std::size_t at, std::size_t) { hasText = hasText || isText(png.data() + at + 4); });
    if (!hasText) {
        return std::nullopt;
    }
    std::vector<unsigned char> kept(png.begin(), png.begin() + std::min(signatureSize, png.size()));
    const std::size_t end = forEachChunk(png, [&](std::size_t at, std::size_t size) {
        if (!isText(png.data() + at + 4)) {
            kept.insert(kept.end(), png.begin() + at, png.begin() + at + size);
        }
    });
    kept.insert(kept.end(), png.begin() + end, png.end());
    return kept;
}

} // namespace decoder
