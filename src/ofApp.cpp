#include "ofApp.h"

#include <algorithm>
#include <filesystem>
#include <new>
#include <utility>

namespace {

// Opacity of the grid lines drawn over the tiles.
constexpr int gridAlpha = 30;

// What the window says when a picture cannot be opened: under the backdrop, the file
// and the reason, each in a line (two where it is long), as wide as the start screen
// less a margin on each side.
constexpr int failureMargin = 16;
constexpr int failureLinesEach = 2;
constexpr float failureLetterSize = 14.0f;

// Fitted to the limit and to the screen's room for the window, so the whole mosaic
// is seen; rescaled only where that changes its size.
void fitToScreen(ofImage& source) {
    const float w = source.getWidth();
    const float h = source.getHeight();
    const PictureSize shown = shownSize(w, h, ofGetLargestWindowShape());
    if (shown.width != static_cast<int>(w) || shown.height != static_cast<int>(h)) {
        source.resize(shown.width, shown.height);
    }
}

// A picture that gives no whole block shows no mosaic; said once, when it comes.
void noticeWhenNoBlock(const ofImage& picture, int blockSize) {
    const PictureSize shown = shownSize(picture.getWidth(), picture.getHeight(), ofGetLargestWindowShape());
    if (picture.getWidth() > 0 && (shown.width < blockSize || shown.height < blockSize)) {
        ofLog(OF_LOG_NOTICE, "ofApp",
              "no mosaic: the picture, " + std::to_string(shown.width) + "x" + std::to_string(shown.height) +
                  " pixels as shown, is smaller than one block of " + std::to_string(blockSize) + "x" +
                  std::to_string(blockSize));
    }
}

} // namespace

PictureSize fittedSize(float width, float height, float limit) {
    if (width >= height && width > limit) {
        return {static_cast<int>(limit), static_cast<int>(height / width * limit)};
    }
    if (height > width && height > limit) {
        return {static_cast<int>(width / height * limit), static_cast<int>(limit)};
    }
    return {static_cast<int>(width), static_cast<int>(height)};
}

PictureSize shownSize(float width, float height, ofWindowShape room) {
    const PictureSize fitted = fittedSize(width, height);
    const bool tooWide = room.width > 0 && fitted.width > room.width;
    const bool tooTall = room.height > 0 && fitted.height > room.height;
    if (!tooWide && !tooTall) {
        return fitted;
    }
    // The side with the smaller share of its room binds.
    const bool widthBinds = tooWide && (!tooTall || static_cast<double>(width) * room.height >=
                                                        static_cast<double>(height) * room.width);
    if (widthBinds) {
        return {room.width, std::max(1, static_cast<int>(height / width * static_cast<float>(room.width)))};
    }
    return {std::max(1, static_cast<int>(width / height * static_cast<float>(room.height))), room.height};
}

void ofApp::setup() {
    ofSetDataPathRoot("../Resources/data/");
    ofBackground(windowGrey, 255);
    ofSetFrameRate(60);
    ofSetVerticalSync(true);
    tileImage.loadImage("norbWhite_4.png");
    backdropImage.loadImage("norbPlatte.jpg");
    blockSize = blockSide;
    pixelsPerBlock = static_cast<float>(blockSide * blockSide);
}

void ofApp::update() {
    if (!sourceImages.empty()) {
        analyse(sourceImages.back());
    }
    trimSourceImages();
}

// Fits the source, lays the grid of whole blocks over it, shapes the window to the
// grid and works out every block's mean colour; all again in every frame.
void ofApp::analyse(ofImage& source) {
    fitToScreen(source);
    // Taken before the size: a picture still to be decoded is decoded here, and one
    // that fails to decode is then empty.
    const unsigned char* pixels = source.getPixels();
    if (const std::string& failure = source.getLoadFailure(); !failure.empty()) {
        showLoadFailure(failure);
    }
    const float width = source.getWidth();
    const float height = source.getHeight();
    gridColumns = static_cast<int>(width / static_cast<float>(blockSize));
    gridRows = static_cast<int>(height / static_cast<float>(blockSize));
    ofSetWindowShape(gridColumns * blockSize, gridRows * blockSize);
    if (!sizeMeanBuffers(static_cast<std::size_t>(width) * static_cast<std::size_t>(height))) {
        // Nothing to show for this picture: it is dropped, so the failure is reported once.
        source = ofImage();
        gridColumns = gridRows = 0;
        return;
    }
    computeCellMeans({pixels, static_cast<std::size_t>(width), source.getNumChannels()});
}

// The start screen again, with the file's name and why it could not be opened under
// the backdrop; the error lines in the console say the same.
void ofApp::showLoadFailure(const std::string& reason) {
    ofSetWindowShape(startWindowWidth, startWindowHeight);
    loadFailureText.setText("Could not open " + shownName + ":\n" + reason, startWindowWidth - 2 * failureMargin,
                            failureLinesEach, failureLetterSize);
}

// One entry per pixel of the fitted picture, so every cell and the grid's extra
// entry N = columns x rows always lie inside. The values of earlier grids are kept
// where they still fit: a later, smaller grid's lines read its entry N.
bool ofApp::sizeMeanBuffers(std::size_t entries) {
    try {
        meanRed.resize(entries);
        meanGreen.resize(entries);
        meanBlue.resize(entries);
        meanAlpha.resize(entries);
        return true;
    } catch (const std::bad_alloc&) {
        meanRed = meanGreen = meanBlue = meanAlpha = {};
        ofLogError("ofApp", "not enough memory for " + std::to_string(entries) + " block means");
        return false;
    }
}

void ofApp::computeCellMeans(const PixelRows& picture) {
    computeBlockMeans(picture, {gridColumns, gridRows, blockSize, pixelsPerBlock},
                      {meanRed, meanGreen, meanBlue, meanAlpha});
}

// Only the newest picture of a drop is shown; the older ones leave one per frame.
void ofApp::trimSourceImages() {
    if (sourceImages.size() >= 2) {
        sourceImages.erase(sourceImages.begin());
    }
}

void ofApp::draw() {
    backdropImage.draw(0, 0);
    drawLoadFailure();
    if (meanRed.empty() || gridRows <= 0) {
        return;
    }
    drawTiles();
    drawGridLines();
}

void ofApp::drawLoadFailure() {
    if (loadFailureText.empty()) {
        return;
    }
    ofPushStyle();
    ofSetColor(ofColor(static_cast<float>(wordsGrey), 255.0f));
    loadFailureText.draw(failureMargin, backdropImage.getHeight() + failureMargin);
    ofPopStyle();
}

// Calls drawCell(row, column, x, y) for every cell, row by row from the top-left,
// each inside a style of its own.
template <typename DrawCell>
void ofApp::forEachCell(DrawCell drawCell) const {
    const float side = static_cast<float>(blockSize);
    for (int r = 0; r < gridRows; ++r) {
        for (int c = 0; c < gridColumns; ++c) {
            ofPushStyle();
            drawCell(r, c, static_cast<float>(c) * side, static_cast<float>(r) * side);
            ofPopStyle();
        }
    }
}

// One tile per cell, stretched to the cell and tinted with its mean colour and
// alpha: where the picture is transparent, what lies below shows through.
void ofApp::drawTiles() {
    const float side = static_cast<float>(blockSize);
    forEachCell([&](int r, int c, float x, float y) {
        const std::size_t k = static_cast<std::size_t>(c + gridColumns * r);
        ofSetColor(ofColor(meanRed[k], meanGreen[k], meanBlue[k], meanAlpha[k]));
        tileImage.draw(x, y, side, side);
    });
}

// A faint line along the left and the top edge of every cell.
void ofApp::drawGridLines() {
    const float side = static_cast<float>(blockSize);
    forEachCell([&](int r, int c, float x, float y) {
        ofSetColor(ofColor(gridLineGrey(r, c), 255.0f), gridAlpha);
        ofLine(x, y, x, y + side);
        ofLine(x, y, x + side, y);
    });
}

// The lines take the green means in reverse cell order, starting one entry past the
// last cell: the top-left cell reads entry N = columns x rows, which holds 0 or a
// value left there by an earlier, larger grid.
float ofApp::gridLineGrey(int row, int column) const {
    const int cellCount = gridColumns * gridRows;
    return meanGreen[static_cast<std::size_t>(cellCount - (row * gridColumns + column))];
}

// A drop replaces every held picture by the dropped files, decoded in order.
void ofApp::dragEvent(ofDragInfo dragInfo) {
    if (dragInfo.paths.empty()) {
        return;
    }
    loadFailureText.clear();
    const std::filesystem::path shown = dragInfo.paths.back();
    shownName = shown.has_filename() ? shown.filename().string() : shown.string();
    sourceImages = std::vector<ofImage>(dragInfo.paths.size());
    for (size_t k = 0; k < dragInfo.paths.size(); ++k) {
        sourceImages[k].loadImage(dragInfo.paths[k]);
    }
    // Only the last picture of a drop is ever shown.
    noticeWhenNoBlock(sourceImages.back(), blockSize);
}

void ofApp::windowResized(int, int) {}
void ofApp::keyPressed(int) {}
void ofApp::keyReleased(int) {}
void ofApp::mouseMoved(int, int) {}
void ofApp::mouseDragged(int, int, int) {}
void ofApp::mousePressed(int, int, int) {}
void ofApp::mouseReleased(int, int, int) {}
void ofApp::gotMessage(ofMessage) {}
