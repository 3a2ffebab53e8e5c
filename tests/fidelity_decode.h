// Decodes a file's bytes with the decoder helper's own code, in this process (no
// sandbox around it): FreeImage, the format mends, then 8 bits per channel. The
// fidelity tests and the comparison probe's "mended" reading both use it.
#pragma once

#include <FreeImage.h>

#include <span>
#include <vector>

struct DecodedPicture {
    int width = 0, height = 0, channels = 0;
    std::vector<unsigned char> pixels; // red first, rows top to bottom; empty if not decoded
};

DecodedPicture decodeForFidelity(std::span<const unsigned char> bytes);

// A decoded bitmap's pixels as above; empty for a null bitmap.
DecodedPicture redFirst(FIBITMAP* bitmap);

// The largest difference of one channel's mean over a whole 32x32 block between a
// decoded picture and a reference of the same size and layout: lossy pictures read by
// another decoder differ pixel by pixel, not in their blocks' means.
double largestBlockMeanDifference(const DecodedPicture& ours, std::span<const unsigned char> reference);
