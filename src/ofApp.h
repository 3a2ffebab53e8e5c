// tessella: drop a picture onto the window and it becomes a mosaic of tinted tiles.
// All of the program's state lives here; the kit calls the handlers once per frame
// (update, draw) and on each file drop (dragEvent).
#pragma once

#include "blockMeans.h"
#include "ofkit.h"

#include <cstddef>
#include <string>
#include <vector>

// The window's content size at start, before a picture shapes it.
constexpr int startWindowWidth = 400;
constexpr int startWindowHeight = 400;

// The window's background grey, around the backdrop and through the tiles' corners.
constexpr int windowGrey = 30;

// The grey of the start screen's words, and of what the window says under it.
constexpr int wordsGrey = 182;

// The longer side of a picture is fitted to at most this many pixels.
constexpr float fitLimit = 1024.0f;

// The side of a block, and so of a cell, in pixels.
constexpr int blockSide = 32;

struct PictureSize {
    int width = 0;
    int height = 0;
};

// The size a picture is shown at: the longer side fitted to the limit, the other
// keeping the aspect, truncated. The arithmetic is in single precision: the
// truncated side depends on it. A picture within the limit keeps its size.
PictureSize fittedSize(float width, float height, float limit = fitLimit);

// The size a picture is shown at in the window: fitted to the limit, and further into
// the room the screen has for the window where it would not fit there (a side of 0
// sets no bound), keeping the aspect, truncated, at least a pixel.
PictureSize shownSize(float width, float height, ofWindowShape room);

class ofApp : public ofBaseApp {
public:
    void setup() override;
    void update() override;
    void draw() override;

    void windowResized(int w, int h) override;
    void keyPressed(int key) override;
    void keyReleased(int key) override;
    void mouseMoved(int x, int y) override;
    void mouseDragged(int x, int y, int button) override;
    void mousePressed(int x, int y, int button) override;
    void mouseReleased(int x, int y, int button) override;
    void dragEvent(ofDragInfo dragInfo) override;
    void gotMessage(ofMessage msg) override;

    ofImage tileImage;
    int blockSize = 0;
    int gridColumns = 0;
    int gridRows = 0;
    std::vector<ofImage> sourceImages;
    MeanBuffer meanRed;
    MeanBuffer meanGreen;
    MeanBuffer meanBlue;
    MeanBuffer meanAlpha;
    ofImage backdropImage;
    float pixelsPerBlock = 0.0f;

    // The grey of the grid lines of a cell.
    float gridLineGrey(int row, int column) const;

protected:
    // Every cell's means from the pixels of the fitted picture, into the mean buffers.
    void computeCellMeans(const PixelRows& picture);

private:
    void analyse(ofImage& source);
    void showLoadFailure(const std::string& reason);
    void drawLoadFailure();
    bool sizeMeanBuffers(std::size_t entries);
    void trimSourceImages();
    template <typename DrawCell>
    void forEachCell(DrawCell drawCell) const;
    void drawTiles();
    void drawGridLines();

    // The file name of the picture a drop shows, and, once it could not be opened,
    // what the window says about it until the next drop.
    std::string shownName;
    ofTextBlock loadFailureText;
};
