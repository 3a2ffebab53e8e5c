// The window's ofApp as tessella-render runs it: the window's own analysis for the
// window's shape of mosaic, and the renderer's own for another block side or
// fitting limit, with the same block means. Drawing is always the window's.
#pragma once

#include "mosaicShape.h"

class RenderApp : public ofApp {
public:
    explicit RenderApp(MosaicShape shape) : shape(shape) {}

    void setup() override;
    void update() override;
    void dragEvent(ofDragInfo dragInfo) override;

    // The dropped picture's size as its file gives it, before any fitting.
    PictureSize fileSize() const { return droppedSize; }

private:
    void analyseInShape(ofImage& source);

    MosaicShape shape;
    PictureSize droppedSize;
};
