/*
 * Runs the window's ofApp with a chosen shape. setup puts the shape's block side in place, and
 * dragEvent keeps the dropped picture's size before any fitting. update either leaves the window's
 * analysis as it is or, for another shape, fits the newest picture to the limit. It then lays a
 * grid of whole blocks over the picture, shapes the window to that grid and fills the block means.
 */
#include "renderApp.h"

#include <algorithm>
#include <new>
#include <string>

void RenderApp::setup() {
    ofApp::setup();
    blockSize = shape.block;
    // Its square: a side of 16 gives 256.
    pixelsPerBlock = static_cast<float>(shape.block) * static_cast<float>(shape.block);
}

void RenderApp::update() {
    if (shape.isTheWindows()) {
        ofApp::update();
    } else if (!sourceImages.empty()) {
        analyseInShape(sourceImages.back());
    }
}

void RenderApp::dragEvent(ofDragInfo dragInfo) {
    ofApp::dragEvent(dragInfo);
    if (!sourceImages.empty()) {
        droppedSize = {static_cast<int>(sourceImages.back().getWidth()),
                       static_cast<int>(sourceImages.back().getHeight())};
    }
}

// As the window's analysis: fitted, a grid of whole blocks, the window shaped to
// it, each cell's mean; here for any block side, in exact integer sums.
void RenderApp::analyseInShape(ofImage& source) {
    const float limit = static_cast<float>(shape.fit);
    if (std::max(source.getWidth(), source.getHeight()) > limit) {
        const PictureSize fitted = fittedSize(source.getWidth(), source.getHeight(), limit);
        source.resize(fitted.width, fitted.height);
    }
    const unsigned char* pixels = source.getPixels();
    const int width = static_cast<int>(source.getWidth());
    // Cut down to whole blocks: width 1000 with block 16 gives 62 columns, 992 pixels, and the
    // last 8 are left out.
    gridColumns = width / blockSize;
    gridRows = static_cast<int>(source.getHeight()) / blockSize;
    ofSetWindowShape(gridColumns * blockSize, gridRows * blockSize);
    // The grid lines read one entry past the cells.
    const std::size_t entries = static_cast<std::size_t>(gridColumns) * static_cast<std::size_t>(gridRows) + 1;
    try {
        meanRed.resize(entries);
        meanGreen.resize(entries);
        meanBlue.resize(entries);
        meanAlpha.resize(entries);
    } catch (const std::bad_alloc&) {
        ofLogError("tessella-render", "not enough memory for " + std::to_string(entries) + " block means");
        // On failure nothing is left to analyse or draw: an empty image and a 0 by 0 grid.
        source = ofImage();
        gridColumns = gridRows = 0;
        return;
    }
    computeCellMeans({pixels, static_cast<std::size_t>(width), source.getNumChannels()});
}
