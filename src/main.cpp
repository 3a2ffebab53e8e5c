#include "ofApp.h"
#include "ofkit.h"

#include <memory>

int main() {
    ofSetupOpenGL(400, 400, OF_WINDOW);
    ofRunApp(std::make_unique<ofApp>());
    return 0;
}
