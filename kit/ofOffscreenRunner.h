// Runs an app as a freshly started window would, with no display: GL through EGL
// on Mesa's surfaceless platform, drawing through the same renderer into a
// framebuffer object shaped as the app asks (ofSetWindowShape), whose pixels are
// then read back. One runner at a time: its context stays current while it lives.
#pragma once

#include "ofBaseApp.h"

#include <memory>
#include <vector>

// What the framebuffer shows: 3 bytes per pixel, red first, rows top to bottom.
struct ofOffscreenPixels {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
};

class ofOffscreenRunner {
public:
    // Makes the context, shaped w x h before an app asks otherwise, and enters the
    // executable's directory as ofRunApp does (so give it absolute paths). Logs why
    // and returns null when the system offers no offscreen OpenGL.
    static std::unique_ptr<ofOffscreenRunner> create(int w, int h);
    ofOffscreenRunner(const ofOffscreenRunner&) = delete;
    ofOffscreenRunner& operator=(const ofOffscreenRunner&) = delete;
    // Destroy the apps it ran first: their textures belong to its context.
    ~ofOffscreenRunner();

    // setup, the drop, then the frames a window would run until one draws what the
    // framebuffer already shows; the pixels then shown. Empty (and logged) when the
    // shape the app asks for is larger than GL can draw. The frames' memory is given
    // back when it returns or the app throws (std::bad_alloc, passed on).
    ofOffscreenPixels run(ofBaseApp& app, const ofDragInfo& drop);

private:
    struct Context;
    explicit ofOffscreenRunner(std::unique_ptr<Context> context);
    std::unique_ptr<Context> context;
};
