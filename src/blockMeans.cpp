// Block means in two steps: (1) each block's plain byte sums of red, green, blue and
// alpha, from the window's kernel when the block side is the window's and from a walk
// over each block otherwise; (2) its means from them, with a second, alpha-weighted
// walk over the blocks that are not wholly opaque.
#include "blockMeans.h"

#include "ofApp.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace {

// Red, green, blue and alpha; a picture without alpha counts every pixel as opaque.
using BlockSums = std::array<std::uint64_t, 4>;

constexpr std::uint64_t opaqueAlpha = 255;

constexpr std::uint64_t opaqueBlockAlpha(int side) {
    return opaqueAlpha * static_cast<std::uint64_t>(side) * static_cast<std::uint64_t>(side);
}

// The byte of a pixel that gives its green and its blue: a grey picture's one value.
constexpr int greenByte(int channels) { return channels >= 3 ? 1 : 0; }
constexpr int blueByte(int channels) { return channels >= 3 ? 2 : 0; }
constexpr int alphaByte = 3; // of a 4-byte pixel

// The window's kernel adds rows in pairs into 16-bit column sums, in runs of one
// block's width of bytes.
constexpr std::size_t sumRun = blockSide;
static_assert(blockSide % 2 == 0, "rows are added in pairs");
static_assert(blockSide * 255 <= UINT16_MAX, "a column of a block must fit in 16 bits");
static_assert(blockSide * blockSide * 255 <= UINT32_MAX, "a block's sum must fit in 32 bits");

// Adds two pixel rows into the per-byte column sums of their block row, in runs
// of sumRun bytes: a fixed-length, contiguous loop that the compiler vectorises,
// with one pass over the sums for every two rows. The used width is whole blocks,
// blockSide pixels of 1, 3 or 4 bytes each, so it is a multiple of sumRun bytes.
// The sums are never the picture's bytes (restrict), which the vectoriser must know.
void addToColumnSums(const unsigned char* row, const unsigned char* nextRow, std::uint16_t* __restrict sums,
                     std::size_t count) {
    for (std::size_t start = 0; start < count; start += sumRun) {
        for (std::size_t i = 0; i < sumRun; ++i) {
            sums[start + i] = static_cast<std::uint16_t>(sums[start + i] + row[start + i] + nextRow[start + i]);
        }
    }
}

// Folds one block's column sums into its sums, in 32 bits as the vectoriser likes
// them. Channels is a template argument so the stride is fixed.
template <int Channels>
BlockSums foldBlock(const std::uint16_t* columns) {
    std::array<std::uint32_t, 4> sums{};
    for (int x = 0; x < blockSide; ++x, columns += Channels) {
        sums[0] += columns[0];
        sums[1] += columns[greenByte(Channels)];
        sums[2] += columns[blueByte(Channels)];
        if constexpr (Channels == 4) {
            sums[3] += columns[alphaByte];
        }
    }
    return {sums[0], sums[1], sums[2], Channels == 4 ? sums[3] : opaqueBlockAlpha(blockSide)};
}

BlockSums foldBlock(int channels, const std::uint16_t* columns) {
    switch (channels) {
    case 1: return foldBlock<1>(columns);
    case 3: return foldBlock<3>(columns);
    default: return foldBlock<4>(columns);
    }
}

// The window's blocks: the picture read once, row by row. Calls store(column, row,
// sums) for every cell.
template <typename Store>
void sumWindowBlocks(const PixelRows& picture, const BlockGrid& grid, Store store) {
    const std::size_t rowBytes = picture.width * static_cast<std::size_t>(picture.channels);
    const std::size_t blockBytes = static_cast<std::size_t>(blockSide * picture.channels);
    std::vector<std::uint16_t> columnSums(static_cast<std::size_t>(grid.columns) * blockBytes);
    for (int r = 0; r < grid.rows; ++r) {
        std::fill(columnSums.begin(), columnSums.end(), std::uint16_t{0});
        const unsigned char* row = picture.bytes + static_cast<std::size_t>(r * blockSide) * rowBytes;
        for (int y = 0; y < blockSide; y += 2, row += 2 * rowBytes) {
            addToColumnSums(row, row + rowBytes, columnSums.data(), columnSums.size());
        }
        for (int c = 0; c < grid.columns; ++c) {
            store(c, r, foldBlock(picture.channels, columnSums.data() + static_cast<std::size_t>(c) * blockBytes));
        }
    }
}

// Calls visit(pixel) for every pixel of the block, with the address of its first byte.
template <typename Visit>
void forEachPixelOfBlock(const PixelRows& picture, int side, int column, int row, Visit visit) {
    const std::size_t channels = static_cast<std::size_t>(picture.channels);
    const std::size_t rowBytes = picture.width * channels;
    const std::size_t first = static_cast<std::size_t>(row) * static_cast<std::size_t>(side);
    for (std::size_t y = first; y < first + static_cast<std::size_t>(side); ++y) {
        const unsigned char* pixel =
            picture.bytes + y * rowBytes + static_cast<std::size_t>(column) * static_cast<std::size_t>(side) * channels;
        for (int x = 0; x < side; ++x, pixel += channels) {
            visit(pixel);
        }
    }
}

BlockSums sumOfBlock(const PixelRows& picture, int side, int column, int row) {
    const int green = greenByte(picture.channels), blue = blueByte(picture.channels);
    const bool hasAlpha = picture.channels == 4;
    BlockSums sums{};
    forEachPixelOfBlock(picture, side, column, row, [&](const unsigned char* pixel) {
        sums[0] += pixel[0];
        sums[1] += pixel[green];
        sums[2] += pixel[blue];
        sums[3] += hasAlpha ? pixel[alphaByte] : opaqueAlpha;
    });
    return sums;
}

// Any other block side: each block walked on its own.
template <typename Store>
void sumBlocksOneByOne(const PixelRows& picture, const BlockGrid& grid, Store store) {
    for (int r = 0; r < grid.rows; ++r) {
        for (int c = 0; c < grid.columns; ++c) {
            store(c, r, sumOfBlock(picture, grid.side, c, r));
        }
    }
}

// Red, green and blue, each pixel's counted as many times as its alpha says.
std::array<std::uint64_t, 3> alphaWeightedSums(const PixelRows& picture, int side, int column, int row) {
    std::array<std::uint64_t, 3> sums{};
    forEachPixelOfBlock(picture, side, column, row, [&](const unsigned char* pixel) {
        const std::uint64_t alpha = pixel[alphaByte];
        sums[0] += alpha * pixel[0];
        sums[1] += alpha * pixel[1];
        sums[2] += alpha * pixel[2];
    });
    return sums;
}

struct Mean {
    float red, green, blue, alpha;
};

// An opaque block: the plain means, in single precision as ever. A wholly transparent
// one: nothing to show. Otherwise the colour weighted by alpha; its division is in
// double precision, as the weighted sums exceed a float's exact whole numbers.
Mean meanOfBlock(const PixelRows& picture, const BlockGrid& grid, int column, int row, const BlockSums& sums) {
    if (sums[3] == opaqueBlockAlpha(grid.side)) {
        const auto plain = [&](std::uint64_t sum) { return static_cast<float>(sum) / grid.pixelsPerBlock; };
        return {plain(sums[0]), plain(sums[1]), plain(sums[2]), static_cast<float>(opaqueAlpha)};
    }
    if (sums[3] == 0) {
        return {0.0f, 0.0f, 0.0f, 0.0f};
    }
    const std::array<std::uint64_t, 3> weighted = alphaWeightedSums(picture, grid.side, column, row);
    const auto byAlpha = [&](std::uint64_t sum) {
        return static_cast<float>(static_cast<double>(sum) / static_cast<double>(sums[3]));
    };
    return {byAlpha(weighted[0]), byAlpha(weighted[1]), byAlpha(weighted[2]),
            static_cast<float>(sums[3]) / grid.pixelsPerBlock};
}

} // namespace

void computeBlockMeans(const PixelRows& picture, const BlockGrid& grid, const CellMeans& means) {
    const auto store = [&](int column, int row, const BlockSums& sums) {
        const Mean mean = meanOfBlock(picture, grid, column, row, sums);
        const std::size_t k = static_cast<std::size_t>(column) + static_cast<std::size_t>(grid.columns) * static_cast<std::size_t>(row);
        means.red.set(k, mean.red);
        means.green.set(k, mean.green);
        means.blue.set(k, mean.blue);
        means.alpha.set(k, mean.alpha);
    };
    if (grid.side == blockSide) {
        sumWindowBlocks(picture, grid, store);
    } else {
        sumBlocksOneByOne(picture, grid, store);
    }
}
