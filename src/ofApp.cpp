#include "ofApp.h"

void ofApp::setup() {
    ofSetDataPathRoot("../Resources/data/");
    ofBackground(30, 255);
    ofSetFrameRate(60);
    ofSetVerticalSync(true);
    tileImage.loadImage("norbWhite_4.png");
    backdropImage.loadImage("norbPlatte.jpg");
    blockSize = 32;
    pixelsPerBlock = 1024.0f;
}

void ofApp::update() { trimSourceImages(); }

// Only the newest picture of a drop is shown; the older ones leave one per frame.
void ofApp::trimSourceImages() {
    if (sourceImages.size() >= 2) {
        sourceImages.erase(sourceImages.begin());
    }
}

void ofApp::draw() { backdropImage.draw(0, 0); }

// A drop replaces every held picture by the dropped files, decoded in order.
void ofApp::dragEvent(ofDragInfo dragInfo) {
    if (dragInfo.paths.empty()) {
        return;
    }
    sourceImages = std::vector<ofImage>(dragInfo.paths.size());
    for (size_t k = 0; k < dragInfo.paths.size(); ++k) {
        sourceImages[k].loadImage(dragInfo.paths[k]);
    }
}

void ofApp::windowResized(int, int) {}
void ofApp::keyPressed(int) {}
void ofApp::keyReleased(int) {}
void ofApp::mouseMoved(int, int) {}
void ofApp::mouseDragged(int, int, int) {}
void ofApp::mousePressed(int, int, int) {}
void ofApp::mouseReleased(int, int, int) {}
void ofApp::gotMessage(ofMessage) {}
