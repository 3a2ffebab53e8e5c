// tessella: drop a picture onto the window and it becomes a mosaic of tinted tiles.
// All of the program's state lives here; the kit calls the handlers once per frame
// (update, draw) and on each file drop (dragEvent).
#pragma once

#include "ofMain.h"

#include <cstddef>
#include <vector>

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
    std::vector<float> meanRed;
    std::vector<float> meanGreen;
    std::vector<float> meanBlue;
    ofImage backdropImage;
    float pixelsPerBlock = 0.0f;

    // The grey of the grid lines of a cell.
    float gridLineGrey(int row, int column) const;

private:
    void analyse(ofImage& source);
    bool sizeMeanBuffers(std::size_t entries);
    void computeBlockMeans(const unsigned char* pixels, std::size_t width, int channels);
    void trimSourceImages();
    void drawTiles();
    void drawGridLines();
};
