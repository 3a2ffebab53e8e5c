// A picture: decoded pixels (8 bits per channel, red first, rows top to bottom,
// no row padding) and a texture made from them on first draw. Decoding goes
// through FreeImage; the texture lives in the kit's renderer.
//
// A JPEG is decoded when its pixels are first needed: its size comes from the
// header at load time, and a resize decodes it straight at the largest DCT scale
// (1/2, 1/4, 1/8) that still covers the new size, a fraction of the time and
// memory of a full decode. Until then the picture holds only the file's name, so
// the pictures of a drop that are never shown cost nothing. A file that passes its
// header check but then fails to decode (or is gone by then) empties the picture
// and logs the load error.
#pragma once

#include "detail/ofTexture.h"

#include <string>
#include <vector>

struct FIBITMAP;

class ofImage {
public:
    // Decodes the file (a relative name is resolved in the data folder). On any
    // failure the picture is left empty and an error line is logged.
    bool loadImage(const std::string& name);

    float getWidth() const { return static_cast<float>(width); }
    float getHeight() const { return static_cast<float>(height); }
    int getNumChannels() const { return channels; }
    // Decodes the picture first if it has not been yet; check the size afterwards.
    unsigned char* getPixels();

    // Bicubic rescale to exactly w x h; nothing happens when the size is already that.
    void resize(int w, int h);

    void draw(float x, float y);
    void draw(float x, float y, float w, float h);

private:
    void clear();
    void adopt(FIBITMAP* bitmap);
    void decodeJpeg(int w, int h);
    void decodePendingJpeg() {
        if (jpegPending) {
            decodeJpeg(0, 0);
        }
    }

    std::vector<unsigned char> pixels;
    int width = 0;
    int height = 0;
    int channels = 0;
    bool jpegPending = false; // a JPEG whose header alone has been read
    std::string path;         // the file, for a JPEG still to be decoded
    ofkit::detail::Texture texture;
};
