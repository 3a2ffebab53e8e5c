// The drawing state the renderer reads: the colour primitives are recorded in and
// the colour every frame starts from.
#pragma once

#include "../ofColor.h"

namespace ofkit::detail {

// Back to the defaults a fresh context starts with: opaque white, background grey 200.
void resetDrawingState();

ofColor currentColour();
// The colour every frame starts from; the headless tests read it back.
ofColor backgroundColour();

} // namespace ofkit::detail
