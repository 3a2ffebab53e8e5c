// The application base: every handler the frame loop calls, each empty by default.
#pragma once

#include <string>
#include <vector>

// A point with three float coordinates, each zero until set.
struct ofPoint {
    float x = 0, y = 0, z = 0;
};

struct ofDragInfo {
    std::vector<std::string> paths;
    ofPoint dropPoint;
};

struct ofMessage {
    std::string message;
};

class ofBaseApp {
public:
    // Virtual, so the unique_ptr<ofBaseApp> handed to ofRunApp destroys the derived app as a
    // whole.
    virtual ~ofBaseApp() = default;

    // Override only the handlers the app needs; each one left alone does nothing.
    virtual void setup() {}
    virtual void update() {}
    virtual void draw() {}
    virtual void exit() {}

    virtual void windowResized(int, int) {}
    virtual void keyPressed(int) {}
    virtual void keyReleased(int) {}
    virtual void mouseMoved(int, int) {}
    virtual void mouseDragged(int, int, int) {}
    virtual void mousePressed(int, int, int) {}
    virtual void mouseReleased(int, int, int) {}
    virtual void windowEntry(int) {}
    virtual void dragEvent(ofDragInfo) {}
    virtual void gotMessage(ofMessage) {}

    // Both start at zero; nothing in this class updates them.
    int mouseX = 0, mouseY = 0;
};
