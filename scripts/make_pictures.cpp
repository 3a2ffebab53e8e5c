// make_pictures: draws tessella's own resource pictures from code, so the
// program ships with pictures that are entirely ours and can be remade at will.
//
//   norbWhite_4.png  32x32 white tile with soft rounded corners (alpha only)
//   norbPlatte.jpg   320x300 backdrop, the start screen: "Drop a picture here",
//                    an arrow and a dashed frame, on the window's grey
//   sample.jpg       1600x1200 landscape for demos and tests
//   tessella.png     the icon at 16 to 256 pixels, in an icon theme folder
//                    (<size>x<size>/apps/); the build puts the 128-pixel one in
//                    the data folder for the window
//   tessella.svg     the same icon, scalable (scalable/apps/)
//
// Usage: make_pictures <data dir> <icon theme dir>
// The output is deterministic: every run on one release writes the same bytes
// (the words are drawn by the release's Cairo and FreeType).

#include "ofApp.h"

#include <FreeImage.h>
#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------- basics

struct Colour {
    float r = 0, g = 0, b = 0;
};

constexpr Colour rgb(int r, int g, int b) { return {r / 255.0f, g / 255.0f, b / 255.0f}; }

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

float lerp(float a, float b, float t) { return a + (b - a) * t; }

Colour mix(Colour a, Colour b, float t) { return {lerp(a.r, b.r, t), lerp(a.g, b.g, t), lerp(a.b, b.b, t)}; }

Colour scale(Colour c, float k) { return {c.r * k, c.g * k, c.b * k}; }

Colour add(Colour a, Colour b) { return {a.r + b.r, a.g + b.g, a.b + b.b}; }

float smoothstep(float e0, float e1, float x) {
    const float t = clamp01((x - e0) / (e1 - e0));
    return t * t * (3 - 2 * t);
}

std::uint8_t toByte(float v) { return static_cast<std::uint8_t>(std::lround(clamp01(v) * 255.0f)); }

// ---------------------------------------------------------------- noise

// Hash of a lattice point to [0, 1).
float latticeValue(int x, int y, std::uint32_t seed) {
    std::uint32_t h =
        static_cast<std::uint32_t>(x) * 0x8DA6B343u ^ static_cast<std::uint32_t>(y) * 0xD8163841u ^ seed * 0xCB1AB31Fu;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    return static_cast<float>(h >> 8) / static_cast<float>(1u << 24);
}

// Smoothly interpolated value noise in [0, 1).
float valueNoise(float x, float y, std::uint32_t seed) {
    const float fx = std::floor(x), fy = std::floor(y);
    const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
    const float tx = smoothstep(0, 1, x - fx), ty = smoothstep(0, 1, y - fy);
    const float top = lerp(latticeValue(ix, iy, seed), latticeValue(ix + 1, iy, seed), tx);
    const float bottom = lerp(latticeValue(ix, iy + 1, seed), latticeValue(ix + 1, iy + 1, seed), tx);
    return lerp(top, bottom, ty);
}

// Fractal sum of value noise octaves, normalised to [0, 1).
float fbm(float x, float y, int octaves, std::uint32_t seed) {
    float sum = 0, amplitude = 1, total = 0;
    for (int i = 0; i < octaves; ++i) {
        sum += amplitude * valueNoise(x, y, seed + static_cast<std::uint32_t>(i) * 101u);
        total += amplitude;
        amplitude *= 0.5f;
        x *= 2.03f;
        y *= 2.03f;
    }
    return sum / total;
}

// Ridged variant: sharp crests where the noise crosses its middle value.
float ridgedFbm(float x, float y, int octaves, std::uint32_t seed) {
    float sum = 0, amplitude = 1, total = 0;
    for (int i = 0; i < octaves; ++i) {
        const float n = 1 - std::abs(2 * valueNoise(x, y, seed + static_cast<std::uint32_t>(i) * 101u) - 1);
        sum += amplitude * n * n;
        total += amplitude;
        amplitude *= 0.5f;
        x *= 2.03f;
        y *= 2.03f;
    }
    return sum / total;
}

// ---------------------------------------------------------------- canvas

// An RGBA picture in floats, row 0 at the top.
class Canvas {
public:
    Canvas(int width, int height, Colour fill = {})
        : width_(width), height_(height), colour_(static_cast<std::size_t>(width) * height, fill),
          alpha_(static_cast<std::size_t>(width) * height, 1.0f) {}

    int width() const { return width_; }
    int height() const { return height_; }

    Colour& at(int x, int y) { return colour_[index(x, y)]; }
    const Colour& at(int x, int y) const { return colour_[index(x, y)]; }
    float& alphaAt(int x, int y) { return alpha_[index(x, y)]; }
    float alphaAt(int x, int y) const { return alpha_[index(x, y)]; }

    // Blends colour c over pixel (x, y) with the given opacity.
    void blend(int x, int y, Colour c, float opacity) {
        if (x < 0 || y < 0 || x >= width_ || y >= height_ || opacity <= 0)
            return;
        Colour& p = at(x, y);
        p = mix(p, c, clamp01(opacity));
    }

private:
    std::size_t index(int x, int y) const { return static_cast<std::size_t>(y) * width_ + x; }

    int width_, height_;
    std::vector<Colour> colour_;
    std::vector<float> alpha_;
};

// Copies the canvas into a new FreeImage bitmap (bottom-up, BGR(A) order).
FIBITMAP* toBitmap(const Canvas& canvas, bool withAlpha) {
    const int bpp = withAlpha ? 32 : 24;
    FIBITMAP* bitmap = FreeImage_Allocate(canvas.width(), canvas.height(), bpp);
    if (!bitmap)
        return nullptr;
    const int bytesPerPixel = bpp / 8;
    for (int y = 0; y < canvas.height(); ++y) {
        BYTE* row = FreeImage_GetScanLine(bitmap, canvas.height() - 1 - y);
        for (int x = 0; x < canvas.width(); ++x) {
            BYTE* px = row + x * bytesPerPixel;
            const Colour& c = canvas.at(x, y);
            px[FI_RGBA_RED] = toByte(c.r);
            px[FI_RGBA_GREEN] = toByte(c.g);
            px[FI_RGBA_BLUE] = toByte(c.b);
            if (withAlpha)
                px[FI_RGBA_ALPHA] = toByte(canvas.alphaAt(x, y));
        }
    }
    return bitmap;
}

bool savePng(const Canvas& canvas, const std::string& path) {
    FIBITMAP* bitmap = toBitmap(canvas, true);
    const bool ok = bitmap && FreeImage_Save(FIF_PNG, bitmap, path.c_str(), PNG_DEFAULT);
    FreeImage_Unload(bitmap);
    return ok;
}

// flags: FreeImage's JPEG saving flags, the quality among them.
bool saveJpeg(const Canvas& canvas, const std::string& path, int flags) {
    FIBITMAP* bitmap = toBitmap(canvas, false);
    const bool ok = bitmap && FreeImage_Save(FIF_JPEG, bitmap, path.c_str(), flags);
    FreeImage_Unload(bitmap);
    return ok;
}

// Fills the whole canvas from a function of the pixel centre.
template <typename Shader>
void shade(Canvas& canvas, Shader shader) {
    for (int y = 0; y < canvas.height(); ++y)
        for (int x = 0; x < canvas.width(); ++x)
            canvas.at(x, y) = shader(x + 0.5f, y + 0.5f);
}

// Signed distance from (px, py) to a rounded rectangle centred at (cx, cy).
float roundedBoxDistance(float px, float py, float cx, float cy, float halfW, float halfH, float radius) {
    const float qx = std::abs(px - cx) - (halfW - radius);
    const float qy = std::abs(py - cy) - (halfH - radius);
    const float outside = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f));
    const float inside = std::min(std::max(qx, qy), 0.0f);
    return outside + inside - radius;
}

// Fraction of pixel (x, y) covered by the shape "distance < 0", from an
// n x n grid of samples.
template <typename Distance>
float coverage(int x, int y, int n, Distance distance) {
    int inside = 0;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
            if (distance(x + (i + 0.5f) / n, y + (j + 0.5f) / n) < 0)
                ++inside;
    return static_cast<float>(inside) / static_cast<float>(n * n);
}

// ---------------------------------------------------------------- the tile

constexpr int kTileSize = 32;
constexpr float kTileCornerRadius = 5.5f;

// White everywhere; only alpha falls off in the rounded corners.
Canvas makeTile() {
    Canvas tile(kTileSize, kTileSize, Colour{1, 1, 1});
    const float half = kTileSize / 2.0f;
    auto distance = [half](float px, float py) {
        return roundedBoxDistance(px, py, half, half, half, half, kTileCornerRadius);
    };
    for (int y = 0; y < kTileSize; ++y)
        for (int x = 0; x < kTileSize; ++x)
            tile.alphaAt(x, y) = coverage(x, y, 16, distance);
    return tile;
}

// ---------------------------------------------------------------- the backdrop

// The backdrop is the start screen: drawn at its own size in the window's top-left
// corner, on the window's own grey, so its edge does not show. It also shows through
// the transparent corners of every tile, so it is plain grey apart from its few neutral
// strokes, with no hue and no texture: behind a mosaic it reads as the grid's gaps.
constexpr int kBackdropW = 320, kBackdropH = 300;
// Centred on the window as it opens, before a picture shapes it.
constexpr double kStartCentreX = startWindowWidth / 2.0, kStartCentreY = startWindowHeight / 2.0;
// The dashed drop zone, around the arrow and the words.
constexpr double kFrameW = 232, kFrameH = 176;
static_assert(kBackdropW <= startWindowWidth && kBackdropH <= startWindowHeight,
              "the backdrop fits the window it opens with");
static_assert(kStartCentreX + kFrameW / 2 < kBackdropW && kStartCentreY + kFrameH / 2 < kBackdropH,
              "the drawing fits the backdrop");

constexpr double kGrey = windowGrey / 255.0;
constexpr double kFrameGrey = 78 / 255.0, kArrowGrey = 120 / 255.0, kWordsGrey = wordsGrey / 255.0;

// A well-kept font from Debian's fonts-dejavu-core, read from its file so that no
// font matching can swap it for another.
const char* const kFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr double kWordsSize = 19;
const char* const kInvitation = "Drop a picture here";

// FreeType's library and a face of it, as a Cairo font face; the face is released
// by Cairo when it has no more use for it, the library last.
class Font {
public:
    explicit Font(const char* path) {
        if (FT_Init_FreeType(&library_) != 0)
            return;
        FT_Face face = nullptr;
        if (FT_New_Face(library_, path, 0, &face) != 0)
            return;
        cairoFace_ = cairo_ft_font_face_create_for_ft_face(face, 0);
        static const cairo_user_data_key_t ownedFace{};
        if (cairo_font_face_set_user_data(cairoFace_, &ownedFace, face, releaseFace) != CAIRO_STATUS_SUCCESS) {
            cairo_font_face_destroy(cairoFace_);
            cairoFace_ = nullptr;
            FT_Done_Face(face);
        }
    }
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;
    ~Font() {
        if (cairoFace_)
            cairo_font_face_destroy(cairoFace_);
        // Cairo keeps recently used faces; it is done drawing by now, and the
        // library takes every face left with it.
        cairo_debug_reset_static_data();
        if (library_)
            FT_Done_FreeType(library_);
    }

    cairo_font_face_t* face() const { return cairoFace_; }

private:
    static void releaseFace(void* face) { FT_Done_Face(static_cast<FT_Face>(face)); }

    FT_Library library_ = nullptr;
    cairo_font_face_t* cairoFace_ = nullptr;
};

// Copies an RGB24 Cairo surface into a canvas.
Canvas toCanvas(cairo_surface_t* surface) {
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    Canvas canvas(width, height);
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < width; ++x)
            canvas.at(x, y) = rgb((row[x] >> 16) & 0xFF, (row[x] >> 8) & 0xFF, row[x] & 0xFF);
    }
    return canvas;
}

void roundedRectanglePath(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

void drawDropFrame(cairo_t* cr) {
    const double dashes[] = {9, 6};
    roundedRectanglePath(cr, kStartCentreX - kFrameW / 2, kStartCentreY - kFrameH / 2, kFrameW, kFrameH, 16);
    cairo_set_source_rgb(cr, kFrameGrey, kFrameGrey, kFrameGrey);
    cairo_set_line_width(cr, 2);
    cairo_set_dash(cr, dashes, 2, 0);
    cairo_stroke(cr);
    cairo_set_dash(cr, nullptr, 0, 0);
}

// An arrow coming down into an open tray, centred on (cx, cy).
void drawArrowIntoTray(cairo_t* cr, double cx, double cy) {
    cairo_set_source_rgb(cr, kArrowGrey, kArrowGrey, kArrowGrey);
    cairo_set_line_width(cr, 4);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_move_to(cr, cx, cy - 24);
    cairo_line_to(cr, cx, cy + 6);
    cairo_move_to(cr, cx - 11, cy - 5);
    cairo_line_to(cr, cx, cy + 6);
    cairo_line_to(cr, cx + 11, cy - 5);
    cairo_move_to(cr, cx - 26, cy + 4);
    cairo_line_to(cr, cx - 26, cy + 18);
    cairo_line_to(cr, cx + 26, cy + 18);
    cairo_line_to(cr, cx + 26, cy + 4);
    cairo_stroke(cr);
}

// The words centred on x, standing on the baseline y; false without the font.
bool drawWords(cairo_t* cr, const Font& font, const char* words, double x, double baseline) {
    if (!font.face())
        return false;
    cairo_set_font_face(cr, font.face());
    cairo_set_font_size(cr, kWordsSize);
    // Grey antialiasing and no hinting: the same shapes on every screen and release.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, words, &extents);
    cairo_move_to(cr, x - extents.x_bearing - extents.width / 2, baseline);
    cairo_set_source_rgb(cr, kWordsGrey, kWordsGrey, kWordsGrey);
    cairo_show_text(cr, words);
    return cairo_status(cr) == CAIRO_STATUS_SUCCESS;
}

// The start screen's invitation; nothing when the font cannot be read.
std::optional<Canvas> makeBackdrop(const Font& font) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kBackdropW, kBackdropH);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, kGrey, kGrey, kGrey);
    cairo_paint(cr);
    drawDropFrame(cr);
    drawArrowIntoTray(cr, kStartCentreX, kStartCentreY - 22);
    const bool worded = drawWords(cr, font, kInvitation, kStartCentreX, kStartCentreY + 40);
    cairo_destroy(cr);
    std::optional<Canvas> backdrop;
    if (worded)
        backdrop = toCanvas(surface);
    cairo_surface_destroy(surface);
    return backdrop;
}

// ---------------------------------------------------------------- the icon

// The motif of the icon: a little 3x3 mosaic of coloured tiles.
constexpr Colour kMotifPalette[9] = {rgb(233, 120, 98),  rgb(244, 180, 92),  rgb(246, 214, 120),
                                     rgb(122, 186, 140), rgb(88, 160, 180),  rgb(104, 126, 200),
                                     rgb(150, 110, 180), rgb(206, 112, 160), rgb(240, 150, 130)};

constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};
// The scalable icon's own grid; any size would do.
constexpr int kScalableIconSize = 128;

// A rounded square of the icon, in pixels of an icon of a given size.
struct RoundedSquare {
    float centreX, centreY, half, radius;
    Colour colour;
};

// The motif on a dark rounded plate, like the window; the plate first.
std::vector<RoundedSquare> iconShapes(int size) {
    const float s = static_cast<float>(size), centre = s / 2;
    std::vector<RoundedSquare> shapes{{centre, centre, 0.46f * s, 0.1f * s, rgb(38, 38, 44)}};
    const float half = 0.12f * s, step = 0.28f * s;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            shapes.push_back(
                {centre + (col - 1) * step, centre + (row - 1) * step, half, 0.3f * half, kMotifPalette[row * 3 + col]});
    return shapes;
}

// Drawn at each size, so its edges stay sharp instead of being scaled.
Canvas makeIcon(int size) {
    const std::vector<RoundedSquare> shapes = iconShapes(size);
    const RoundedSquare& plate = shapes.front();
    Canvas icon(size, size, plate.colour);
    auto distance = [](const RoundedSquare& square) {
        return [&square](float px, float py) {
            return roundedBoxDistance(px, py, square.centreX, square.centreY, square.half, square.half, square.radius);
        };
    };
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            icon.alphaAt(x, y) = coverage(x, y, 8, distance(plate));
    for (auto tile = shapes.begin() + 1; tile != shapes.end(); ++tile) {
        const int x0 = static_cast<int>(tile->centreX - tile->half) - 1, x1 = static_cast<int>(tile->centreX + tile->half);
        const int y0 = static_cast<int>(tile->centreY - tile->half) - 1, y1 = static_cast<int>(tile->centreY + tile->half);
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                icon.blend(x, y, tile->colour, coverage(x, y, 8, distance(*tile)));
    }
    return icon;
}

std::string svgColour(Colour c) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", toByte(c.r), toByte(c.g), toByte(c.b));
    return text;
}

// The same shapes as the pictures, as an SVG document of rounded rectangles.
std::string makeScalableIcon() {
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      std::to_string(kScalableIconSize) + "\" height=\"" + std::to_string(kScalableIconSize) +
                      "\" viewBox=\"0 0 " + std::to_string(kScalableIconSize) + " " +
                      std::to_string(kScalableIconSize) + "\">\n";
    for (const RoundedSquare& square : iconShapes(kScalableIconSize)) {
        char rect[160];
        std::snprintf(rect, sizeof rect,
                      "  <rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" rx=\"%.2f\" fill=\"%s\"/>\n",
                      square.centreX - square.half, square.centreY - square.half, 2 * square.half, 2 * square.half,
                      square.radius, svgColour(square.colour).c_str());
        svg += rect;
    }
    return svg + "</svg>\n";
}

bool saveText(const std::string& text, const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out.flush());
}

// ---------------------------------------------------------------- the sample landscape

constexpr int kSampleW = 1600, kSampleH = 1200;

// Everything in normalised coordinates: u across [0, 4/3), v down [0, 1).
constexpr float kHorizon = 0.70f;
constexpr float kSunU = 0.98f, kSunV = 0.30f, kSunRadius = 0.055f;

float sunDistance(float u, float v) { return std::hypot(u - kSunU, v - kSunV); }

Colour sky(float u, float v) {
    const Colour zenith = rgb(52, 98, 170), middle = rgb(120, 170, 222), low = rgb(246, 214, 170);
    Colour c =
        v < 0.45f ? mix(zenith, middle, smoothstep(0, 0.45f, v)) : mix(middle, low, smoothstep(0.45f, kHorizon, v));
    const float d = sunDistance(u, v);
    c = add(c, scale(rgb(255, 190, 110), 0.45f * std::exp(-d * 7.0f)));
    c = mix(c, rgb(255, 248, 215), 1 - smoothstep(kSunRadius - 0.002f, kSunRadius + 0.002f, d));

    // Clouds: thresholded noise stretched sideways, thinning towards the horizon.
    const float n = fbm(u * 3.0f, v * 9.0f, 5, 11);
    const float cloud = smoothstep(0.55f, 0.75f, n) * (1 - smoothstep(0.25f, 0.55f, v));
    return mix(c, rgb(250, 246, 240), 0.85f * cloud);
}

// Height (as v) of a ridge line at u, made of a broad swell plus noise.
float ridge(float u, float base, float amplitude, float frequency, std::uint32_t seed) {
    return base - amplitude * fbm(u * frequency, 0.5f, 5, seed);
}

// Opacity of a layer whose top edge is at ridgeV, anti-aliased over a pixel.
float below(float v, float ridgeV) { return clamp01((v - ridgeV) * kSampleH + 0.5f); }

Colour distantMountains(Colour behind, float u, float v) {
    const float top = 0.66f - 0.30f * ridgedFbm(u * 2.4f, 0.5f, 5, 21);
    const float a = below(v, top);
    if (a <= 0)
        return behind;
    // Snow on the high peaks, with a ragged lower edge; haze towards the foot.
    const float snowLine = 0.46f + 0.03f * (fbm(u * 40, v * 40, 3, 22) - 0.5f);
    const float snow = clamp01((snowLine - v) * kSampleH + 0.5f);
    Colour rock = mix(rgb(104, 110, 156), rgb(146, 146, 184), fbm(u * 8, v * 8, 4, 23));
    rock = mix(rock, rgb(244, 246, 252), snow);
    rock = mix(rock, rgb(196, 190, 206), 0.55f * smoothstep(0.55f, kHorizon, v));
    return mix(behind, rock, a);
}

Colour middleHills(Colour behind, float u, float v) {
    const float top = ridge(u, 0.66f, 0.13f, 1.6f, 31) + 0.02f * std::sin(u * 5.0f);
    const float a = below(v, top);
    if (a <= 0)
        return behind;
    const float depth = smoothstep(top, kHorizon, v);
    Colour c = mix(rgb(70, 120, 100), rgb(46, 92, 72), depth);
    c = scale(c, 0.9f + 0.2f * fbm(u * 14, v * 14, 4, 32));
    return mix(behind, c, a);
}

Colour nearHill(Colour behind, float u, float v) {
    // A rounded green hill rising on the left.
    const float dx = (u - 0.15f) / 0.75f;
    const float top = 0.58f + 0.16f * dx * dx + 0.015f * fbm(u * 10, 0.2f, 3, 41);
    const float a = below(v, top);
    if (a <= 0)
        return behind;
    Colour c = mix(rgb(120, 168, 70), rgb(78, 128, 52), smoothstep(top, kHorizon, v));
    c = scale(c, 0.88f + 0.24f * fbm(u * 18, v * 18, 4, 42));
    return mix(behind, c, a);
}

// Dark round-topped trees standing on the near hill.
Colour trees(Colour behind, float u, float v) {
    const float spots[][3] = {{0.30f, 0.622f, 0.028f}, {0.36f, 0.635f, 0.022f}, {0.42f, 0.65f, 0.018f}};
    Colour c = behind;
    for (const auto& s : spots) {
        const float d = std::hypot(u - s[0], (v - s[1]) * 0.8f) - s[2];
        const float trunk = std::max(std::abs(u - s[0]) - 0.004f, std::abs(v - s[1] - s[2]) - s[2] * 0.9f);
        const float leaf = fbm(u * 60, v * 60, 3, 51);
        c = mix(c, rgb(88, 60, 40), clamp01(0.5f - trunk * kSampleH));
        c = mix(c, scale(rgb(40, 92, 44), 0.8f + 0.4f * leaf), clamp01(0.5f - d * kSampleH));
    }
    return c;
}

// The scene above the water line: sky, mountains, hills, trees.
Colour upperScene(float u, float v) {
    Colour c = sky(u, v);
    c = distantMountains(c, u, v);
    c = middleHills(c, u, v);
    c = nearHill(c, u, v);
    return trees(c, u, v);
}

// A lake mirroring the scene above it, broken by horizontal ripples.
Colour lake(float u, float v) {
    const float depth = (v - kHorizon) / (1 - kHorizon);
    const float ripple = (fbm(u * 6, v * 160, 3, 61) - 0.5f) * 0.025f * (0.3f + depth);
    const Colour mirrored = upperScene(u + ripple, 2 * kHorizon - v + ripple * 0.3f);
    const Colour water = mix(rgb(70, 130, 175), rgb(34, 78, 128), depth);
    return mix(scale(mirrored, 0.85f), water, 0.5f + 0.3f * depth);
}

// Small round flowers, one chance per cell of a jittered grid.
float flowers(float u, float v) {
    constexpr float cell = 0.018f, radius = 0.0022f;
    const int cx = static_cast<int>(std::floor(u / cell)), cy = static_cast<int>(std::floor(v / cell));
    if (latticeValue(cx, cy, 74) > 0.35f)
        return 0;
    const float fx = (cx + 0.2f + 0.6f * latticeValue(cx, cy, 75)) * cell;
    const float fy = (cy + 0.2f + 0.6f * latticeValue(cx, cy, 76)) * cell;
    const float d = std::hypot(u - fx, v - fy) - radius;
    return clamp01(0.5f - d * kSampleH);
}

Colour meadow(Colour behind, float u, float v) {
    const float top = 0.86f - 0.05f * std::sin(u * 2.3f + 0.4f) + 0.015f * fbm(u * 12, 0.7f, 3, 71);
    const float a = below(v, top);
    if (a <= 0)
        return behind;
    Colour c = mix(rgb(150, 186, 72), rgb(86, 132, 44), smoothstep(top, 1.0f, v));
    c = scale(c, 0.88f + 0.24f * fbm(u * 25, v * 12, 4, 72));
    // Blades of grass: noise stretched upright.
    c = scale(c, 0.94f + 0.12f * valueNoise(u * 260, v * 30, 77));
    c = mix(c, rgb(250, 214, 96), 0.9f * flowers(u, v));
    return mix(behind, c, a);
}

Colour landscape(float x, float y) {
    const float u = x / kSampleH, v = y / kSampleH;
    const Colour base = v < kHorizon ? upperScene(u, v) : lake(u, v);
    return meadow(base, u, v);
}

Canvas makeSample() {
    Canvas canvas(kSampleW, kSampleH);
    shade(canvas, landscape);
    return canvas;
}

// ---------------------------------------------------------------- main

bool report(bool ok, const std::filesystem::path& path) {
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.c_str());
    return ok;
}

bool writeBackdrop(const std::filesystem::path& path) {
    const Font font(kFontPath);
    const std::optional<Canvas> backdrop = makeBackdrop(font);
    if (!backdrop)
        std::fprintf(stderr, "cannot draw words with %s (Debian's fonts-dejavu-core)\n", kFontPath);
    // Best quality, no chroma subsampling: the strokes stay crisp and grey.
    return backdrop && saveJpeg(*backdrop, path.string(), 95 | JPEG_SUBSAMPLING_444);
}

std::filesystem::path iconFolder(const std::filesystem::path& theme, const std::string& size) {
    const std::filesystem::path apps = theme / size / "apps";
    std::error_code error;
    std::filesystem::create_directories(apps, error);
    return apps;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <data dir> <icon theme dir>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    const std::filesystem::path iconTheme = argv[2];
    std::error_code error;
    std::filesystem::create_directories(dir, error);

    FreeImage_Initialise();
    bool ok = true;
    ok &= report(savePng(makeTile(), (dir / "norbWhite_4.png").string()), dir / "norbWhite_4.png");
    ok &= report(writeBackdrop(dir / "norbPlatte.jpg"), dir / "norbPlatte.jpg");
    ok &= report(saveJpeg(makeSample(), (dir / "sample.jpg").string(), 90), dir / "sample.jpg");
    for (const int size : kIconSizes) {
        const std::filesystem::path icon =
            iconFolder(iconTheme, std::to_string(size) + "x" + std::to_string(size)) / "tessella.png";
        ok &= report(savePng(makeIcon(size), icon.string()), icon);
    }
    const std::filesystem::path scalable = iconFolder(iconTheme, "scalable") / "tessella.svg";
    ok &= report(saveText(makeScalableIcon(), scalable.string()), scalable);
    FreeImage_DeInitialise();
    return ok ? 0 : 1;
}
