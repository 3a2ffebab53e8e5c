// Window facts for the rest of the kit and for tests that run without a window.
#pragma once

#include "../ofAppRunner.h"

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <span>

namespace ofkit::detail {

using WindowShape = ofWindowShape;

// The content size last asked for (through ofSetupOpenGL or ofSetWindowShape).
WindowShape requestedWindowShape();

// The signals that end the frame loop, and whether one has come.
sigset_t terminationSignals();
bool terminationRequested();

// Escape, a close request or a termination signal: the program is to end.
bool programEnding();

// Waits until one of the descriptors is ready, the timeout passes or a termination
// signal comes, the window's events handled meanwhile (never from inside one of the
// window's callbacks); without a window, on the descriptors alone. A drop that comes
// meanwhile is kept for the next dispatch.
void waitWithEventsFlowing(std::span<pollfd> watched, std::chrono::steady_clock::duration timeout);

} // namespace ofkit::detail
