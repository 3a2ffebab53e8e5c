// Walking a PNG's chunks over its bytes, for the chunks we read or drop ourselves.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace decoder::png {

inline constexpr std::size_t signatureSize = 8;
inline constexpr std::size_t chunkOverhead = 12; // length, type, CRC
inline constexpr std::size_t typeAt = 4;         // from the chunk's start
inline constexpr std::size_t dataAt = 8;

inline std::uint32_t bigEndian32(const unsigned char* bytes) {
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

inline std::string_view typeOf(std::span<const unsigned char> png, std::size_t chunk) {
    return {reinterpret_cast<const char*>(png.data() + chunk + typeAt), 4};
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

} // namespace decoder::png
