/*
 * Opens a window at the start size, then runs an ofApp in it.
 */
#include "ofApp.h"
#include "ofkit.h"

#include <memory>

int main() {
    ofSetupOpenGL(startWindowWidth, startWindowHeight, OF_WINDOW);
    ofRunApp(std::make_unique<ofApp>());
    return 0;
}
