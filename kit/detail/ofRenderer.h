// The kit's GL side. A frame's clears, textured quads and lines are recorded in
// order, in runs of the same primitive and texture, and sent at the frame's end in
// one draw call per run; GL keeps the order of primitives within a call, so the
// pixels equal one-at-a-time drawing. A frame that would draw exactly what the
// window already shows is not drawn again. Outside a frame nothing is recorded.
#pragma once

#include "../ofColor.h"

#include <cstdint>

namespace ofkit::detail {

class Texture;

// Called by a runner once its GL context is current, and before it goes away.
// Attaching also brings the drawing state back to its defaults.
void attachContext();
void detachContext();
bool hasContext();
// Tells contexts apart: 0 when there is none, a new number for every attach.
std::uint64_t currentContext();

// Starts recording a frame, with a clear to the background colour.
void beginFrame(int framebufferWidth, int framebufferHeight);
// Draws the recorded frame unless the framebuffer shows it already; true when it
// drew (and the buffers are to be swapped).
bool endFrame();
// Gives back the memory of the recorded and the shown frame, and ends a frame an
// app left unfinished (it threw); the next frame is drawn whole.
void releaseFrames();
// The framebuffer's pixels were lost (uncovered, restored, resized): the next frame is drawn.
void markDamaged();

void recordClear(const ofColor& colour);
void recordLine(float x1, float y1, float x2, float y2, const ofColor& colour);
// In the current colour, which multiplies the texels.
void drawTexture(const Texture& texture, float x, float y, float w, float h);

// Frees a texture name of the current context, once the frame being recorded,
// which may draw it, has been drawn.
void deleteTexture(unsigned int id);

} // namespace ofkit::detail
