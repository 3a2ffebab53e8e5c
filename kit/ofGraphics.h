// Drawing state and primitives: the current colour, a style stack kept on the CPU,
// the background colour, and one-pixel lines. Without a window everything but the
// GL calls still happens, so the program's logic runs headless.
#pragma once

#include "ofColor.h"

void ofBackground(int grey, int alpha);
void ofSetColor(const ofColor& colour);
void ofSetColor(const ofColor& colour, int alpha);
void ofPushStyle();
void ofPopStyle();
void ofLine(float x1, float y1, float x2, float y2);
