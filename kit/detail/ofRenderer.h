// The kit's GL side. Textured quads and lines are collected into batches, one per
// run of the same primitive and texture, and sent in one draw call each; GL keeps
// the order of primitives within a call, so the pixels equal one-at-a-time drawing.
#pragma once

#include "../ofColor.h"

namespace ofkit::detail {

class Texture;

// Called by the app runner once the GL context is current, and when it goes away.
void attachContext();
void detachContext();
bool hasContext();

// Sets every piece of GL state the kit relies on, then clears to the background.
void beginFrame(int framebufferWidth, int framebufferHeight);
// Sends whatever is still batched.
void flush();

void drawTexture(const Texture& texture, float x, float y, float w, float h);

// The style that drawing uses; the headless tests read it back.
ofColor currentColour();
ofColor backgroundColour();

} // namespace ofkit::detail
