// A picture: decoded pixels (8 bits per channel, red first, rows top to bottom,
// no row padding) and a texture made from them on first draw. Decoding goes
// through FreeImage; the texture lives in the kit's renderer.
#pragma once

#include "detail/ofTexture.h"

#include <string>
#include <vector>

class ofImage {
public:
    // Decodes the file (a relative name is resolved in the data folder). On any
    // failure the picture is left empty and an error line is logged.
    bool loadImage(const std::string& name);

    float getWidth() const { return static_cast<float>(width); }
    float getHeight() const { return static_cast<float>(height); }
    int getNumChannels() const { return channels; }
    unsigned char* getPixels() { return pixels.data(); }
    const unsigned char* getPixels() const { return pixels.data(); }

    // Bicubic rescale to exactly w x h; nothing happens when the size is already that.
    void resize(int w, int h);

    void draw(float x, float y);
    void draw(float x, float y, float w, float h);

private:
    void clear();

    std::vector<unsigned char> pixels;
    int width = 0;
    int height = 0;
    int channels = 0;
    ofkit::detail::Texture texture;
};
