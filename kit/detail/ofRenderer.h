// The kit's GL side. A frame's clears, textured quads and lines are recorded in
// order, in runs of the same primitive and texture, and sent at the frame's end in
// one draw call per run; GL keeps the order of primitives within a call, so the
// pixels equal one-at-a-time drawing. A frame that would draw exactly what the
// window already shows is not drawn again.
#pragma once

#include "../ofColor.h"

namespace ofkit::detail {

class Texture;

// Called by the app runner once the GL context is current, and when it goes away.
void attachContext();
void detachContext();
bool hasContext();

// Starts recording a frame, with a clear to the background colour.
void beginFrame(int framebufferWidth, int framebufferHeight);
// Draws the recorded frame unless the window shows it already; true when it drew
// (and the buffers are to be swapped).
bool endFrame();
// The window's pixels were lost (uncovered, restored): the next frame is drawn.
void markDamaged();

void drawTexture(const Texture& texture, float x, float y, float w, float h);

// The colour every frame starts from; the headless tests read it back.
ofColor backgroundColour();

} // namespace ofkit::detail
