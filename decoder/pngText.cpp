/*
 * Drops a PNG's tEXt, zTXt and iTXt chunks by giving png::withoutChunks a test of each chunk's
 * type; a PNG with none of them comes back as nothing, uncopied.
 */
#include "pngText.h"

#include "pngChunks.h"

#include <cstddef>
#include <string_view>

namespace decoder {
namespace {

bool isText(std::span<const unsigned char> png, std::size_t chunk) {
    const std::string_view name = png::typeOf(png, chunk);
    return name == "tEXt" || name == "zTXt" || name == "iTXt";
}

} // namespace

std::optional<std::vector<unsigned char>> withoutTextChunks(std::span<const unsigned char> png) {
    return png::withoutChunks(png, [png](std::size_t at) { return isText(png, at); });
}

} // namespace decoder
