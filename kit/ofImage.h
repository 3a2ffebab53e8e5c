// A picture: decoded pixels (8 bits per channel, red first, rows top to bottom,
// no row padding) and a texture made from them on first draw. Files are read by
// the kit's decoder helper, a confined process of its own, so a file that crashes,
// hangs or floods the decoder costs an error line, not the program.
//
// Loading reads the header alone (size, channels): the pixels are decoded when they
// are first needed, and a resize has them decoded straight at the new size (a JPEG
// at the DCT scale that covers it), so the program never holds a full-size picture
// it does not show. Until then the picture holds only the open file, so the pictures
// of a drop that are never shown cost nothing. The file is opened once: the decode
// reads the very file whose header was checked, whatever the path names by then. A
// file that passes its header check but then fails to decode (or was written to
// since) empties the picture and logs the load error. Copies of a picture share the
// open file.
#pragma once

#include "detail/ofTexture.h"

#include <memory>
#include <string>
#include <vector>

class ofImage {
public:
    // Reads the file's header (a relative name of the program's own is resolved in
    // the data folder; a dropped name is used as dropped). On any failure the picture
    // is left empty and two error lines are logged: that it failed, and why.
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
    struct OpenFile;

    void clear();
    void decode(int w, int h);
    void decodePending() {
        if (file) {
            decode(0, 0);
        }
    }

    std::vector<unsigned char> pixels;
    int width = 0;
    int height = 0;
    int channels = 0;
    std::string path;                     // as logged
    std::shared_ptr<const OpenFile> file; // a picture whose header alone has been read
    ofkit::detail::Texture texture;
    // A picture drawn while empty says so once, not in every frame, until it is loaded again.
    bool emptyDrawReported = false;
};
