// Words in the window: a block of text laid out by Pango in DejaVu Sans, in lines up
// to a width, each paragraph (they are split at newlines) ellipsized in its middle
// where it runs over the lines it is given. It is rendered by Cairo once, when set, as coverage: drawn in every frame
// from its texture, in the current colour, at its own size (one texel per pixel).
#pragma once

#include "detail/ofTexture.h"

#include <string>
#include <vector>

class ofTextBlock {
public:
    // Lays each paragraph out in at most maxLines lines of at most width pixels, in letters
    // of the pixel size; nothing happens when all of it is as before. Bytes that are
    // not UTF-8 (a file name may hold some) show as replacement characters.
    void setText(const std::string& text, int width, int maxLines, float pixelSize);
    void clear();
    bool empty() const { return width == 0; }

    void draw(float x, float y);

private:
    struct Layout {
        std::string text;
        int width = 0, maxLines = 0;
        float pixelSize = 0;
        bool operator==(const Layout&) const = default;
    };
    Layout layout;
    // White, with the text's coverage as alpha: the current colour tints it.
    std::vector<unsigned char> rgba;
    int width = 0, height = 0;
    ofkit::detail::Texture texture;
};
