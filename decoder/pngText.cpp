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

} // namespace

std::optional<std::vector<unsigned char>> withoutTextChunks(std::span<const unsigned char> png) {
    std::vector<unsigned char> kept(png.begin(), png.begin() + std::min(signatureSize, png.size()));
    bool dropped = false;
    std::size_t position = kept.size();
    while (png.size() - position >= chunkOverhead) {
        const std::uint64_t size = chunkOverhead + std::uint64_t{bigEndian32(png.data() + position)};
        if (size > png.size() - position) {
            break;
        }
        if (isText(png.data() + position + 4)) {
            dropped = true;
        } else {
            kept.insert(kept.end(), png.begin() + position, png.begin() + position + size);
        }
        position += size;
    }
    if (!dropped) {
        return std::nullopt;
    }
    kept.insert(kept.end(), png.begin() + position, png.end());
    return kept;
}

} // namespace decoder
