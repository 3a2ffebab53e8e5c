#include "renderApp.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>

void RenderApp::setup() {
    ofApp::setup();
    blockSize = shape.block;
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
    gridColumns = width / blockSize;
    gridRows = static_cast<int>(source.getHeight()) / blockSize;
    ofSetWindowShape(gridColumns * blockSize, gridRows * blockSize);
    // The grid lines read one entry past the cells.
    const std::size_t entries = static_cast<std::size_t>(gridColumns) * static_cast<std::size_t>(gridRows) + 1;
    try {
        meanRed.resize(entries);
        meanGreen.resize(entries);
        meanBlue.resize(entries);
    } catch (const std::bad_alloc&) {
        ofLogError("tessella-render", "not enough memory for " + std::to_string(entries) + " block means");
        source = ofImage();
        gridColumns = gridRows = 0;
        return;
    }
    computeMeans(pixels, width, source.getNumChannels());
}

// A grey picture gives its one value as red, green and blue, as in the window.
void RenderApp::computeMeans(const unsigned char* pixels, int width, int channels) {
    const std::size_t green = channels >= 3 ? 1 : 0;
    const std::size_t blue = channels >= 3 ? 2 : 0;
    const std::size_t rowBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    const std::size_t side = static_cast<std::size_t>(blockSize);
    for (std::size_t r = 0; r < static_cast<std::size_t>(gridRows); ++r) {
        for (std::size_t c = 0; c < static_cast<std::size_t>(gridColumns); ++c) {
            std::uint64_t sums[3] = {0, 0, 0};
            for (std::size_t y = r * side; y < (r + 1) * side; ++y) {
                const unsigned char* pixel = pixels + y * rowBytes + c * side * static_cast<std::size_t>(channels);
                for (std::size_t x = 0; x < side; ++x, pixel += channels) {
                    sums[0] += pixel[0];
                    sums[1] += pixel[green];
                    sums[2] += pixel[blue];
                }
            }
            const std::size_t k = c + static_cast<std::size_t>(gridColumns) * r;
            meanRed.set(k, static_cast<float>(sums[0]) / pixelsPerBlock);
            meanGreen.set(k, static_cast<float>(sums[1]) / pixelsPerBlock);
            meanBlue.set(k, static_cast<float>(sums[2]) / pixelsPerBlock);
        }
    }
}
