// The mean colour and opacity of every whole block of a picture, for the window and
// tessella-render alike. Each pixel's colour counts by its alpha, so a colour hidden
// under a transparent area has no say in a tile: a block's colour is the mean of its
// pixels' red, green and blue weighted by their alpha, and its alpha the plain mean
// of their alpha. A block with no alpha below 255 gets the plain mean of its bytes;
// a wholly transparent block gets colour 0 and alpha 0. Sums are exact whole numbers;
// the window's block side has a kernel of its own, fast enough for every frame.
#pragma once

#include "zeroPageBuffer.h"

#include <cstddef>

// Per-cell block means; one entry per pixel of the fitted picture. Only the cells
// (at most 32 x 32 of a fitted picture) are ever written, and the grid lines read
// the entry one past them, so all but the first few kB stay untouched zero pages.
using MeanBuffer = ZeroPageBuffer<float>;

// A picture's pixels as the kit holds them: 1 (grey), 3 (red, green, blue) or 4
// (and alpha) bytes a pixel, rows top to bottom with nothing between them.
struct PixelRows {
    const unsigned char* bytes = nullptr;
    std::size_t width = 0;
    int channels = 0;
};

// Whole blocks of `side` pixels from the picture's top-left corner; strips narrower
// or lower than a block belong to no cell.
struct BlockGrid {
    int columns = 0;
    int rows = 0;
    int side = 0;
    float pixelsPerBlock = 0.0f; // the divisor that turns a block's sum into its mean
};

// Where the means go: cell k = column + columns x row, each buffer at least
// columns x rows long. A grey picture gives its one value as red, green and blue.
struct CellMeans {
    MeanBuffer& red;
    MeanBuffer& green;
    MeanBuffer& blue;
    MeanBuffer& alpha;
};

void computeBlockMeans(const PixelRows& picture, const BlockGrid& grid, const CellMeans& means);
