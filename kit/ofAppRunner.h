// Window and frame loop over GLFW. One window with a legacy GL context; the loop
// paces itself by sleeping, then runs update, clear, draw, swap and event polling.
// Escape, closing the window, SIGINT and SIGTERM end it cleanly; a closed console
// (SIGPIPE) does not end it. The kit holds these signals from ofSetupOpenGL until
// ofRunApp returns, and then gives the process its own handling of them back.
#pragma once

#include "ofBaseApp.h"

#include <memory>

enum ofWindowMode { OF_WINDOW, OF_FULLSCREEN };

// A window's content size, in the display's pixels.
struct ofWindowShape {
    int width = 0;
    int height = 0;
};

// Opens the window, which keeps the size the program sets; when the system refuses
// one, logs a fatal line and exits with status 1.
void ofSetupOpenGL(int w, int h, ofWindowMode mode);
// Enters the executable's directory and runs the app until the program is asked to end.
void ofRunApp(std::unique_ptr<ofBaseApp> app);

void ofSetFrameRate(int framesPerSecond);
void ofSetVerticalSync(bool sync);
// Sets the window's content size to w x h of the display's pixels, asked of the
// window system once per new size (and again when the display's pixel scale
// changes); a zero or negative side leaves the window as it is. Where a window unit
// is several pixels (a Wayland output of scale 2), the window is w and h divided
// by that scale, and everything is drawn in pixels, one to one.
void ofSetWindowShape(int w, int h);
// The largest content size, in the display's pixels, at which the window is seen
// whole on its screen: the screen's work area less the window's frame. A side of 0
// where there is no window, or the window system tells of no screen: no bound.
ofWindowShape ofGetLargestWindowShape();
