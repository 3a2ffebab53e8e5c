// Walking a PNG's chunks over its bytes, for the chunks we read or drop ourselves.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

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

// The PNG without the chunks `dropped` picks (given the chunk's offset), or nothing when
// it has none: looked for first, so a PNG without them (nearly all) is not copied. A
// chunk that runs past the end stops the scan: the rest is kept as it is.
template <typename Dropped>
std::optional<std::vector<unsigned char>> withoutChunks(std::span<const unsigned char> png, Dropped dropped) {
    bool found = false;
    forEachChunk(png, [&](std::size_t at, std::size_t) { found = found || dropped(at); });
    if (!found) {
        return std::nullopt;
    }
    std::vector<unsigned char> kept(png.begin(), png.begin() + std::min(signatureSize, png.size()));
    const std::size_t end = forEachChunk(png, [&](std::size_t at, std::size_t size) {
        if (!dropped(at)) {
            kept.insert(kept.end(), png.begin() + at, png.begin() + at + size);
        }
    });
    kept.insert(kept.end(), png.begin() + end, png.end());
    return kept;
}

} // namespace decoder::png
