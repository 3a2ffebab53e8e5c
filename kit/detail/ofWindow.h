// Window facts for the rest of the kit and for tests that run without a window.
#pragma once

#include <signal.h>

namespace ofkit::detail {

struct WindowShape {
    int width = 0;
    int height = 0;
};

// The content size last asked for (through ofSetupOpenGL or ofSetWindowShape).
WindowShape requestedWindowShape();

// The signals that end the frame loop, and whether one has come.
sigset_t terminationSignals();
bool terminationRequested();

} // namespace ofkit::detail
