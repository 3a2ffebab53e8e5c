// PNG text chunks (tEXt, zTXt, iTXt) carry metadata we never show, and FreeImage
// inflates and keeps every one: 200 zTXt chunks of 8 kB each cost it 1.6 GB.
#pragma once

#include <optional>
#include <span>
#include <vector>

namespace decoder {

// The PNG without its text chunks, or nothing when it has none. A chunk that runs
// past the end stops the scan: the rest is kept as it is, for FreeImage to judge.
std::optional<std::vector<unsigned char>> withoutTextChunks(std::span<const unsigned char> png);

} // namespace decoder
