// Window facts for the rest of the kit and for tests that run without a window.
#pragma once

namespace ofkit::detail {

struct WindowShape {
    int width = 0;
    int height = 0;
};

// The content size last asked for (through ofSetupOpenGL or ofSetWindowShape).
WindowShape requestedWindowShape();

} // namespace ofkit::detail
