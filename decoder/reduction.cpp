/*
 * Rescales a picture row by row with FreeImage's bicubic filter, so a decoder can feed source rows
 * as they come without holding the whole picture. FilterTaps works out, for each target pixel
 * along one axis, its first source pixel, tap count and normalised weights. BasicRowReduction runs
 * the horizontal taps before or after the vertical pass, whichever way that pass gets the narrower
 * row, and keeps vertical sums in pending target rows. Each finished row is copied into a
 * FreeImage bitmap. addRow takes the source rows top to bottom, and finish gives the bitmap only
 * once all have come.
 */
#include "reduction.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace decoder {
namespace {

// FreeImage's FILTER_BICUBIC: the Mitchell-Netravali cubic with B = C = 1/3, two
// pixels wide on each side.
constexpr double cubicB = 1.0 / 3.0, cubicC = 1.0 / 3.0;
constexpr double cubicRadius = 2.0;

// With B = C = 1/3 this gives (6 - 2/3) / 6 = 0.889 at x = 0, falls to 0 at x = 2, and dips below
// 0 between 1 and 2.
double mitchell(double x) {
    x = std::fabs(x);
    if (x < 1.0) {
        return ((12 - 9 * cubicB - 6 * cubicC) * x * x * x + (-18 + 12 * cubicB + 6 * cubicC) * x * x +
                (6 - 2 * cubicB)) /
               6;
    }
    if (x < 2.0) {
        return ((-cubicB - 6 * cubicC) * x * x * x + (6 * cubicB + 30 * cubicC) * x * x +
                (-12 * cubicB - 48 * cubicC) * x + (8 * cubicB + 24 * cubicC)) /
               6;
    }
    return 0.0;
}

// As FreeImage rounds each pass: half up, then clamped to a sample.
template <typename Sample>
Sample rounded(float value) {
    // Adding 0.5 and truncating rounds half up; the filter's negative lobes can push a sum out of
    // range, so -0.7 becomes 0.
    return static_cast<Sample>(std::clamp(static_cast<int>(value + 0.5f), 0, int{std::numeric_limits<Sample>::max()}));
}

template <unsigned Channels, typename Sample>
void rescaleRowAcross(const FilterTaps& taps, const Sample* row, Sample* target) {
    const std::size_t width = taps.first.size();
    for (std::size_t x = 0; x < width; ++x, target += Channels) {
        const Sample* source = row + std::size_t{taps.first[x]} * Channels;
        const float* weight = taps.weights.data() + taps.start[x];
        float sums[Channels] = {};
        for (unsigned k = 0; k < taps.count[x]; ++k, source += Channels) {
            for (unsigned c = 0; c < Channels; ++c) {
                sums[c] += weight[k] * source[c];
            }
        }
        for (unsigned c = 0; c < Channels; ++c) {
            target[c] = rounded<Sample>(sums[c]);
        }
    }
}

// The bitmap of width x height for the samples.
template <typename Sample>
FIBITMAP* allocated(unsigned width, unsigned height, unsigned channels) {
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    if constexpr (sizeof(Sample) == 1) {
        return FreeImage_Allocate(w, h, static_cast<int>(8 * channels));
    } else {
        return FreeImage_AllocateT(channels == 4 ? FIT_RGBA16 : channels == 3 ? FIT_RGB16 : FIT_UINT16, w, h);
    }
}

} // namespace

// Each target pixel's centre, mapped back onto the source, takes the source pixels
// within the filter's reach; shrinking widens the reach and flattens the filter.
FilterTaps::FilterTaps(unsigned sourceSize, unsigned targetSize, double sourceExtent) {
    // The reduction passes 0 as targetSize for an axis it does not rescale, so that axis gets no
    // taps.
    if (targetSize == 0 || sourceSize == 0) {
        return;
    }
    // Worked: 1000 source pixels to 250 give scale 0.25, filterScale 0.25 and a reach of 8 source
    // pixels.
    const double scale = targetSize / (sourceExtent > 0 ? sourceExtent : sourceSize);
    const double filterScale = std::min(scale, 1.0);
    const double reach = cubicRadius / filterScale;
    for (unsigned u = 0; u < targetSize; ++u) {
        // At scale 0.25, target pixel 0 has centre 2: left = max(0, int(-5.5)) = 0 and right =
        // int(10.5) = 10, so source pixels 0 to 9.
        const double centre = (u + 0.5) / scale;
        const int left = std::max(0, static_cast<int>(centre - reach + 0.5));
        const int right = std::min(static_cast<int>(centre + reach + 0.5), static_cast<int>(sourceSize));
        std::vector<double> taps;
        double total = 0;
        for (int i = left; i < right; ++i) {
            taps.push_back(filterScale * mitchell(filterScale * (i + 0.5 - centre)));
            total += taps.back();
        }
        first.push_back(static_cast<unsigned>(left));
        count.push_back(static_cast<unsigned>(taps.size()));
        start.push_back(weights.size());
        for (const double tap : taps) {
            // Dividing by the total makes each pixel's weights sum to 1, so flat areas keep their
            // value.
            weights.push_back(static_cast<float>(total > 0 ? tap / total : tap));
        }
    }
}

template <typename Sample>
BasicRowReduction<Sample>::BasicRowReduction(unsigned sourceWidth, unsigned sourceHeight, unsigned channels,
                                             unsigned width, unsigned height, SourceExtent extent)
    : sourceHeight(sourceHeight), channels(channels), height(height), acrossFirst(width < sourceWidth),
      rescalesAcross(width != sourceWidth), rescalesDown(height != sourceHeight),
      across(sourceWidth, rescalesAcross ? width : 0, extent.width),
      down(sourceHeight, rescalesDown ? height : 0, extent.height), bitmap(allocated<Sample>(width, height, channels)),
      acrossRow(std::size_t{width} * channels), downRow(std::size_t{acrossFirst ? width : sourceWidth} * channels) {}

template <typename Sample>
void BasicRowReduction<Sample>::addRow(const Sample* row) {
    if (!bitmap || nextSourceRow >= sourceHeight) {
        return;
    }
    const Sample* acrossDone = acrossFirst ? rescaleAcross(row) : row;
    if (rescalesDown) {
        addDown(acrossDone, nextSourceRow);
    } else {
        finishRow(nextSourceRow, acrossDone);
    }
    ++nextSourceRow;
}

template <typename Sample>
const Sample* BasicRowReduction<Sample>::rescaleAcross(const Sample* row) {
    if (!rescalesAcross) {
        return row;
    }
    switch (channels) {
    case 1: rescaleRowAcross<1>(across, row, acrossRow.data()); break;
    case 3: rescaleRowAcross<3>(across, row, acrossRow.data()); break;
    default: rescaleRowAcross<4>(across, row, acrossRow.data()); break;
    }
    return acrossRow.data();
}

// The row counts towards every target row whose taps take it; a target row is done
// once its last source row came.
template <typename Sample>
void BasicRowReduction<Sample>::addDown(const Sample* row, unsigned sourceRow) {
    // A target row joins pending once the source row of its first tap arrives; first grows with
    // the target row, so pending stays in order.
    while (nextTargetRow < height && down.first[nextTargetRow] <= sourceRow) {
        pending.push_back({nextTargetRow++, std::vector<float>(downRow.size())});
    }
    for (PendingRow& target : pending) {
        const unsigned tap = sourceRow - down.first[target.row];
        if (tap >= down.count[target.row]) {
            continue;
        }
        const float weight = down.weights[down.start[target.row] + tap];
        for (std::size_t i = 0; i < target.sums.size(); ++i) {
            target.sums[i] += weight * row[i];
        }
    }
    // A target row is done once its last tap's source row was added: first 4 and count 10 finish
    // after source row 13.
    while (!pending.empty() && down.first[pending.front().row] + down.count[pending.front().row] <= sourceRow + 1) {
        std::transform(pending.front().sums.begin(), pending.front().sums.end(), downRow.begin(), rounded<Sample>);
        finishRow(pending.front().row, downRow.data());
        pending.pop_front();
    }
}

// FreeImage keeps the bottom row first.
template <typename Sample>
void BasicRowReduction<Sample>::finishRow(unsigned targetRow, const Sample* row) {
    // When enlarging across, the horizontal pass runs here, after the vertical one, on the
    // narrower row.
    const Sample* done = acrossFirst ? row : rescaleAcross(row);
    std::memcpy(FreeImage_GetScanLine(bitmap.get(), static_cast<int>(height - 1 - targetRow)), done,
                acrossRow.size() * sizeof(Sample));
}

template <typename Sample>
Bitmap BasicRowReduction<Sample>::finish() {
    // A decode that stopped before the last source row gives no partial bitmap.
    if (nextSourceRow < sourceHeight) {
        return nullptr;
    }
    return std::move(bitmap);
}

template class BasicRowReduction<unsigned char>;
template class BasicRowReduction<std::uint16_t>;

} // namespace decoder
