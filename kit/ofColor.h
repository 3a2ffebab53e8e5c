// Colour as four bytes. Built from floats, each component is truncated toward zero
// (values outside 0..255 saturate).
#pragma once

#include <algorithm>

template <typename PixelType>
struct ofColor_ {
    PixelType r = 255, g = 255, b = 255, a = 255;

    ofColor_() = default;
    ofColor_(float red, float green, float blue, float alpha = 255.0f)
        : r(toByte(red)), g(toByte(green)), b(toByte(blue)), a(toByte(alpha)) {}
    ofColor_(float grey, float alpha) : ofColor_(grey, grey, grey, alpha) {}

    bool operator==(const ofColor_&) const = default;

private:
    static PixelType toByte(float v) { return static_cast<PixelType>(std::clamp(v, 0.0f, 255.0f)); }
};

using ofColor = ofColor_<unsigned char>;
