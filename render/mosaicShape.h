// The block side and fitting limit of a mosaic: the window's own by default, the
// renderer's own when asked for others.
#pragma once

#include "ofApp.h"

struct MosaicShape {
    int block = blockSide;
    int fit = static_cast<int>(fitLimit);

    bool isTheWindows() const { return *this == MosaicShape{}; }
    friend bool operator==(const MosaicShape&, const MosaicShape&) = default;
};
