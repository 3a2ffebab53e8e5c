// Text through Pango and Cairo: the layout's coverage is rendered into an 8-bit
// alpha surface and kept as white RGBA pixels, whose texture the renderer draws.
// Pango finds DejaVu Sans through fontconfig (Debian's fonts-dejavu-core).
#include "ofText.h"

#include "detail/ofRenderer.h"

#include <glib.h>
#include <pango/pangocairo.h>

#include <memory>

namespace {

// The family name alone is parsed into a font description; the size is set separately for each
// layout.
const char* const fontFamily = "DejaVu Sans";

// Turns a C release function into a deleter type, so each unique_ptr below frees its handle when
// it leaves scope.
template <typename T, void (*release)(T*)>
struct Releaser {
    void operator()(T* object) const { release(object); }
};
using Surface = std::unique_ptr<cairo_surface_t, Releaser<cairo_surface_t, cairo_surface_destroy>>;
using Cairo = std::unique_ptr<cairo_t, Releaser<cairo_t, cairo_destroy>>;
using FontDescription =
    std::unique_ptr<PangoFontDescription, Releaser<PangoFontDescription, pango_font_description_free>>;

// g_object_unref takes a gpointer, so the layout handle is released through this void* adapter.
void releaseGObject(void* object) { g_object_unref(object); }
using PangoLayoutHandle = std::unique_ptr<PangoLayout, Releaser<void, releaseGObject>>;
void releaseGString(char* text) { g_free(text); }
using GText = std::unique_ptr<char, Releaser<char, releaseGString>>;

} // namespace

// The whole Layout, text included, is compared, so repeating a call with the same arguments keeps
// the pixels and the texture.
void ofTextBlock::setText(const std::string& text, int lineWidth, int maxLines, float pixelSize) {
    const Layout wanted{text, lineWidth, maxLines, pixelSize};
    if (wanted == layout) {
        return;
    }
    // The new layout is stored before the early returns, so repeating invalid arguments also stops
    // at the comparison.
    clear();
    layout = wanted;
    if (text.empty() || lineWidth <= 0 || maxLines <= 0 || pixelSize <= 0) {
        return;
    }
    // A surface to lay the text out against, then one of the text's own size.
    const Surface measuring(cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1));
    const Cairo measure(cairo_create(measuring.get()));
    const PangoLayoutHandle laidOut(pango_cairo_create_layout(measure.get()));
    const FontDescription font(pango_font_description_from_string(fontFamily));
    // Pango sizes are in units of 1/PANGO_SCALE, so a pixelSize of 12 becomes 12 * 1024 = 12288.
    pango_font_description_set_absolute_size(font.get(), pixelSize * PANGO_SCALE);
    pango_layout_set_font_description(laidOut.get(), font.get());
    pango_layout_set_width(laidOut.get(), lineWidth * PANGO_SCALE);
    // A negative height caps each paragraph at that many lines: -3 allows three lines, and the
    // middle of the paragraph is ellipsized.
    pango_layout_set_height(laidOut.get(), -maxLines);
    pango_layout_set_wrap(laidOut.get(), PANGO_WRAP_WORD_CHAR);
    pango_layout_set_ellipsize(laidOut.get(), PANGO_ELLIPSIZE_MIDDLE);
    const GText valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    pango_layout_set_text(laidOut.get(), valid.get(), -1);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(laidOut.get(), &w, &h);
    // width stays 0 here, so empty() reports true.
    if (w <= 0 || h <= 0) {
        return;
    }
    const Surface surface(cairo_image_surface_create(CAIRO_FORMAT_A8, w, h));
    const Cairo cr(cairo_create(surface.get()));
    // Only the alpha channel of an A8 surface takes the paint, at full strength.
    cairo_set_source_rgba(cr.get(), 0, 0, 0, 1);
    pango_cairo_show_layout(cr.get(), laidOut.get());
    // The surface is flushed so that its bytes are final before they are read directly.
    cairo_surface_flush(surface.get());
    const unsigned char* coverage = cairo_image_surface_get_data(surface.get());
    // Rows may be padded past w bytes, so a row starts at y * stride.
    const int stride = cairo_image_surface_get_stride(surface.get());
    rgba.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, 255);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Pixel (2, 1) of a 5-pixel-wide block takes its alpha at byte (1 * 5 + 2) * 4 + 3 =
            // 31.
            rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 4 + 3] =
                coverage[y * stride + x];
        }
    }
    width = w;
    height = h;
}

void ofTextBlock::clear() {
    layout = {};
    rgba.clear();
    width = height = 0;
    texture.release();
}

void ofTextBlock::draw(float x, float y) {
    if (empty() || !ofkit::detail::hasContext()) {
        return;
    }
    // The texture is uploaded on first use in each context, so rgba is kept for re-uploading.
    if (!texture.isLoaded()) {
        texture.upload(rgba.data(), width, height, 4);
    }
    ofkit::detail::drawTexture(texture, x, y, static_cast<float>(width), static_cast<float>(height));
}
