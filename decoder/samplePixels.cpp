/*
 * Allocates 8-bit FreeImage bitmaps sized for 1 to 4 samples a pixel, writes one pixel's samples
 * into them, and builds lookup tables that scale sample values to 8 bits.
 */
#include "samplePixels.h"

namespace decoder {

// Two samples, grey with alpha, take four bytes, as RGBA.
unsigned pixelBytesFor(unsigned samples) { return samples == 1 ? 1 : samples == 3 ? 3 : 4; }

Bitmap allocateForSamples(std::uint32_t width, std::uint32_t height, unsigned samples) {
    return Bitmap(FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height),
                                     static_cast<int>(8 * pixelBytesFor(samples))));
}

void putSamples(BYTE* target, unsigned samples, const std::array<BYTE, 4>& values) {
    if (samples == 1) {
        target[0] = values[0];
        return;
    }
    // Two samples are grey then alpha, so the grey value fills red, green and blue.
    const bool grey = samples == 2;
    target[FI_RGBA_RED] = values[0];
    target[FI_RGBA_GREEN] = values[grey ? 0 : 1];
    target[FI_RGBA_BLUE] = values[grey ? 0 : 2];
    if (samples != 3) {
        target[FI_RGBA_ALPHA] = values[samples - 1];
    }
}

std::vector<BYTE> scaleTable(unsigned top, bool inverted) {
    std::vector<BYTE> table(top + 1);
    for (unsigned value = 0; value <= top; ++value) {
        const unsigned shown = inverted ? top - value : value;
        // Adding top before dividing by 2 x top rounds to nearest: top 15, value 7 gives (3570 +
        // 15) / 30 = 119.
        table[value] = static_cast<BYTE>((std::uint64_t{shown} * 255 * 2 + top) / (2 * std::uint64_t{top}));
    }
    return table;
}

} // namespace decoder
