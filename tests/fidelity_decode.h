// Decodes a file's bytes the way the program will: FreeImage, the format mends, then
// 8 bits per channel. The fidelity tests and the comparison probe both use it, so
// pointing it at the kit's own decoding later is a change in one place.
#pragma once

#include <span>
#include <vector>

struct DecodedPicture {
    int width = 0, height = 0, channels = 0;
    std::vector<unsigned char> pixels; // red first, rows top to bottom; empty if not decoded
};

DecodedPicture decodeForFidelity(std::span<const unsigned char> bytes);
