// A picture's rows, streamed in top row first, rescaled as FreeImage_Rescale does with
// FILTER_BICUBIC: the Mitchell-Netravali cubic (B = C = 1/3), widened by the reduction
// factor when shrinking, its weights normalised; across first when the width shrinks,
// down first otherwise, a side kept as it is left alone, and each pass rounded to the
// samples' size (8 bits, or 16 kept for a colour conversion). Only a few rows of the
// source are kept at a time, so a
// picture decoded row by row never exists at full size. The channels are filtered
// alike, so the rows may come in any channel order: they leave in the same one.
#pragma once

#include "bitmap.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace decoder {

// Where each target pixel takes its source pixels from along one side, and how much.
struct FilterTaps {
    std::vector<unsigned> first;    // first source pixel of each target pixel
    std::vector<unsigned> count;    // how many source pixels from there
    std::vector<std::size_t> start; // where its weights begin in `weights`
    std::vector<float> weights;     // normalised, summing to 1

    // The source pixels span `sourceExtent` pixels of the picture's grid: a JPEG decoded at
    // a DCT scale has a last pixel that stands for less than the others.
    FilterTaps(unsigned sourceSize, unsigned targetSize, double sourceExtent);
};

// The width and height a source spans on the picture's grid; 0: its own size.
struct SourceExtent {
    double width = 0, height = 0;
};

template <typename Sample>
class BasicRowReduction {
public:
    // Channels: 1, 3 or 4 samples per pixel, in the order the target bitmap keeps them
    // (blue first in 8 bits, red first in 16).
    // `extent`: the width and height the source rows span (see FilterTaps).
    BasicRowReduction(unsigned sourceWidth, unsigned sourceHeight, unsigned channels, unsigned width, unsigned height,
                      SourceExtent extent = {});

    // The bitmap the rows end in (width x height, a sample per channel: FIT_BITMAP in 8
    // bits, FIT_UINT16, FIT_RGB16 or FIT_RGBA16 in 16); null when it cannot be allocated.
    FIBITMAP* target() const { return bitmap.get(); }

    // The next source row: sourceWidth x channels samples. Rows past the last are ignored.
    void addRow(const Sample* row);

    // The rescaled picture, once every source row came; null before, or without a target.
    Bitmap finish();

private:
    struct PendingRow {
        unsigned row;
        std::vector<float> sums;
    };

    const Sample* rescaleAcross(const Sample* row);
    void addDown(const Sample* row, unsigned sourceRow);
    void finishRow(unsigned targetRow, const Sample* row);

    unsigned sourceHeight, channels, height;
    bool acrossFirst, rescalesAcross, rescalesDown;
    FilterTaps across, down;
    Bitmap bitmap;
    std::vector<Sample> acrossRow;  // a row rescaled across
    std::vector<Sample> downRow;    // a target row rescaled down, rounded
    std::deque<PendingRow> pending; // target rows still taking source rows
    unsigned nextSourceRow = 0, nextTargetRow = 0;
};

using RowReduction = BasicRowReduction<unsigned char>;

} // namespace decoder
