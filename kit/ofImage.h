// A picture: decoded pixels (8 bits per channel, red first, rows top to bottom,
// no row padding) and a texture made from them on first draw. Files are read by
// the kit's decoder helper, a confined process of its own, so a file that crashes,
// hangs or floods the decoder costs an error line, not the program.
//
// Loading asks for the header alone (size, channels) and returns; the headers of
// several pictures are read side by side, and one is waited for when the picture's
// size is first needed, at the latest before the window's next update (failures are
// logged in the order the pictures were loaded). The pixels are decoded when they
// are first needed, and a resize has them decoded straight at the new size (a JPEG
// at the DCT scale that covers it), so the program never holds a full-size picture
// it does not show. Until then the picture holds only the open file, so the pictures
// of a drop that are never shown cost nothing. The file is opened once: the decode
// reads the very file whose header was checked, whatever the path names by then. A
// file that passes its header check but then fails to decode (or was written to
// since) empties the picture and logs the load error. Copies of a picture share the
// open file. Files are opened only while descriptors stay free for a request to the
// helper: when they run short, older pictures whose headers are still to be taken
// give up their files for the newer one, and say "too many files open at once".
#pragma once

#include "detail/ofHugePages.h"
#include "detail/ofTexture.h"

#include <memory>
#include <string>
#include <vector>

namespace ofkit::detail {
struct OpenFile;
struct PictureLoad;
} // namespace ofkit::detail

class ofImage {
public:
    // Opens the file and asks for its header (a relative name of the program's own is
    // resolved in the data folder; a dropped name is used as dropped). False when the
    // file cannot be opened. On any failure, found here or in the header, the picture
    // is left empty and two error lines are logged: that it failed, and why.
    bool loadImage(const std::string& name);

    // These three wait for the header first if it has not come yet.
    float getWidth() const {
        settleHeader();
        return static_cast<float>(width);
    }
    float getHeight() const {
        settleHeader();
        return static_cast<float>(height);
    }
    int getNumChannels() const {
        settleHeader();
        return channels;
    }
    // Decodes the picture first if it has not been yet; check the size afterwards.
    unsigned char* getPixels();
    // Why the last load left the picture empty, as its second error line says; empty
    // while the picture holds (or may still get) its pixels. Waits for the header
    // as the size does; a failure found when decoding shows after getPixels.
    const std::string& getLoadFailure() const {
        settleHeader();
        return loadFailure;
    }

    // Bicubic rescale to exactly w x h; nothing happens when the size is already that.
    void resize(int w, int h);

    void draw(float x, float y);
    void draw(float x, float y, float w, float h);

private:
    void clear();
    // Takes the header's answer, waiting for it if need be.
    void settleHeader() const;
    void decode(int w, int h);
    // Logs the reason and empties the picture, keeping the reason.
    void failDecode(const std::string& reason);
    void decodePending();

    using Pixels = std::vector<unsigned char, ofkit::detail::HugePageAllocator<unsigned char>>;
    Pixels pixels;
    // Known once the header is answered.
    mutable int width = 0;
    mutable int height = 0;
    mutable int channels = 0;
    std::string path; // as logged
    mutable std::string loadFailure; // taken with the header
    // A picture whose header alone has been read.
    mutable std::shared_ptr<const ofkit::detail::OpenFile> file;
    // A header asked for and not taken yet; copies share it.
    mutable std::shared_ptr<ofkit::detail::PictureLoad> loading;
    ofkit::detail::Texture texture;
    // A picture drawn while empty says so once, not in every frame, until it is loaded again.
    bool emptyDrawReported = false;
};
