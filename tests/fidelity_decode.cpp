/*
 * Unpacks a FreeImage bitmap into a red-first DecodedPicture and measures how far such a picture's
 * 32x32 block means stray from a reference of the same layout.
 */
#include "fidelity_decode.h"

#include "decode.h"

#include <algorithm>
#include <cmath>
#include <string>

DecodedPicture redFirst(FIBITMAP* bitmap) {
    if (!bitmap) {
        return {};
    }
    DecodedPicture picture{static_cast<int>(FreeImage_GetWidth(bitmap)), static_cast<int>(FreeImage_GetHeight(bitmap)),
                           static_cast<int>(FreeImage_GetBPP(bitmap) / 8), {}};
    picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height * picture.channels);
    decoder::copyRedFirst(bitmap, picture.pixels);
    return picture;
}

DecodedPicture decodeForFidelity(std::span<const unsigned char> bytes) {
    std::string failure;
    // The failure text is dropped: a failed decode gives a null bitmap and so an empty picture.
    return redFirst(decoder::decodePicture(bytes, "", 0, 0, failure).get());
}

double largestBlockMeanDifference(const DecodedPicture& ours, std::span<const unsigned char> reference) {
    constexpr int block = 32;
    double largest = 0;
    // Only whole blocks count: in a 100-pixel-wide picture, columns 96 to 99 are never compared.
    for (int top = 0; top + block <= ours.height; top += block) {
        for (int left = 0; left + block <= ours.width; left += block) {
            for (int channel = 0; channel < ours.channels; ++channel) {
                long difference = 0;
                for (int y = top; y < top + block; ++y) {
                    for (int x = left; x < left + block; ++x) {
                        const std::size_t at = (static_cast<std::size_t>(y) * ours.width + x) * ours.channels + channel;
                        // Signed sums let opposite errors cancel; a sum of -2048 over the 1024
                        // pixels of a block gives 2.
                        difference += ours.pixels[at] - reference[at];
                    }
                }
                largest = std::max(largest, std::abs(static_cast<double>(difference)) / (block * block));
            }
        }
    }
    return largest;
}
