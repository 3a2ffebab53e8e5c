// Drawing state: the current colour, a style stack kept on the CPU and the
// background colour. Primitives are handed to the renderer, which records them
// only during a frame, so without a window the program's logic still runs.
#include "ofGraphics.h"

#include "detail/ofRenderer.h"
#include "detail/ofStyle.h"
#include "ofLog.h"

#include <algorithm>
#include <vector>

namespace {

struct Style {
    ofColor colour;
};

struct DrawingState {
    ofColor background{200.0f, 255.0f};
    Style style;
    std::vector<Style> styleStack;
};

DrawingState drawing;

} // namespace

void ofBackground(int grey, int alpha) {
    drawing.background = ofColor(static_cast<float>(grey), static_cast<float>(alpha));
    ofkit::detail::recordClear(drawing.background);
}

void ofSetColor(const ofColor& colour) { drawing.style.colour = colour; }

void ofSetColor(const ofColor& colour, int alpha) {
    drawing.style.colour = colour;
    drawing.style.colour.a = static_cast<unsigned char>(std::clamp(alpha, 0, 255));
}

void ofPushStyle() { drawing.styleStack.push_back(drawing.style); }

void ofPopStyle() {
    if (drawing.styleStack.empty()) {
        ofLogWarning("ofGraphics", "ofPopStyle(): no style was pushed");
        return;
    }
    drawing.style = drawing.styleStack.back();
    drawing.styleStack.pop_back();
}

void ofLine(float x1, float y1, float x2, float y2) { ofkit::detail::recordLine(x1, y1, x2, y2, drawing.style.colour); }

namespace ofkit::detail {

void resetDrawingState() { drawing = DrawingState{}; }

ofColor currentColour() { return drawing.style.colour; }

ofColor backgroundColour() { return drawing.background; }

} // namespace ofkit::detail
