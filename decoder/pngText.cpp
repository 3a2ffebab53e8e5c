#include "pngText.h"

#include "pngChunks.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace decoder {
namespace {

bool isText(std::span<const unsigned char> png, std::size_t chunk) {
    const std::string_view name = png::typeOf(png, chunk);
    return name == "tEXt" || name == "zTXt" || name == "iTXt";
}

} // namespace

// Looked for first, so a PNG without text (nearly all) is not copied.
std::optional<std::vector<unsigned char>> withoutTextChunks(std::span<const unsigned char> png) {
    bool hasText = false;
    png::forEachChunk(png, [&](std::size_t at, std::size_t) { hasText = hasText || isText(png, at); });
    if (!hasText) {
        return std::nullopt;
    }
    std::vector<unsigned char> kept(png.begin(), png.begin() + std::min(png::signatureSize, png.size()));
    const std::size_t end = png::forEachChunk(png, [&](std::size_t at, std::size_t size) {
        if (!isText(png, at)) {
            kept.insert(kept.end(), png.begin() + at, png.begin() + at + size);
        }
    });
    kept.insert(kept.end(), png.begin() + end, png.end());
    return kept;
}

} // namespace decoder
