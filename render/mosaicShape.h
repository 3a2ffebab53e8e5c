// The block side and fitting limit of a mosaic: the window's own by default, the
// renderer's own when asked for others.
#pragma once

#include "ofApp.h"

#include <cstdint>

struct MosaicShape {
    int block = blockSide;
    int fit = static_cast<int>(fitLimit);

    // The renderer draws at most this many cells: every cell's tile and lines are
    // kept while a frame is drawn, and again as the frame shown, at up to about
    // drawingBytesPerCell each (measured, with the growth of the lists).
    static constexpr std::uint64_t mostCellsSide = 1024;
    static constexpr std::uint64_t mostCells = mostCellsSide * mostCellsSide;
    static constexpr std::uint64_t drawingBytesPerCell = 1024;

    bool isTheWindows() const { return *this == MosaicShape{}; }
    // The cells of a square picture fitted to the limit: no fitted picture has more.
    std::uint64_t largestCellCount() const {
        const std::uint64_t side = static_cast<std::uint64_t>(fit / block);
        return side * side;
    }
    friend bool operator==(const MosaicShape&, const MosaicShape&) = default;
};
