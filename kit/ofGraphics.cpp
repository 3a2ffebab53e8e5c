// Drawing state and the batched GL renderer behind pictures and lines.
// Relies on a legacy (compatibility) GL context: client vertex arrays, GL_QUADS,
// fixed-function texturing with GL_MODULATE, which multiplies texels by the colour.
#include "ofGraphics.h"

#include "detail/ofRenderer.h"
#include "detail/ofTexture.h"
#include "ofLog.h"

#include <GL/glew.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

struct Style {
    ofColor colour;
};

struct Vertex {
    float x, y;
    float u, v;
    ofColor colour;
};

enum class Primitive { Quads, Lines };

// Everything the renderer keeps, in one place.
struct RendererState {
    bool contextReady = false;
    ofColor background{200.0f, 255.0f};
    Style style;
    std::vector<Style> styleStack;
    Primitive batchPrimitive = Primitive::Quads;
    GLuint batchTexture = 0;
    std::vector<Vertex> batch;
};

RendererState state;

void clearToBackground() {
    const ofColor& c = state.background;
    glClearColor(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f);
    glClear(GL_COLOR_BUFFER_BIT);
}

// Starts a new batch when the primitive or the texture changes, so that primitives
// reach GL in exactly the order they were asked for.
void useBatch(Primitive primitive, GLuint texture) {
    if (!state.batch.empty() && (primitive != state.batchPrimitive || texture != state.batchTexture)) {
        ofkit::detail::flush();
    }
    state.batchPrimitive = primitive;
    state.batchTexture = texture;
}

void addVertex(float x, float y, float u, float v) { state.batch.push_back({x, y, u, v, state.style.colour}); }

GLenum pixelFormat(int channels) {
    switch (channels) {
    case 1: return GL_LUMINANCE;
    case 2: return GL_LUMINANCE_ALPHA;
    case 3: return GL_RGB;
    default: return GL_RGBA;
    }
}

} // namespace

void ofBackground(int grey, int alpha) {
    state.background = ofColor(static_cast<float>(grey), static_cast<float>(alpha));
    if (state.contextReady) {
        ofkit::detail::flush();
        clearToBackground();
    }
}

void ofSetColor(const ofColor& colour) { state.style.colour = colour; }

void ofSetColor(const ofColor& colour, int alpha) {
    state.style.colour = colour;
    state.style.colour.a = static_cast<unsigned char>(std::clamp(alpha, 0, 255));
}

void ofPushStyle() { state.styleStack.push_back(state.style); }

void ofPopStyle() {
    if (state.styleStack.empty()) {
        ofLogWarning("ofGraphics", "ofPopStyle(): no style was pushed");
        return;
    }
    state.style = state.styleStack.back();
    state.styleStack.pop_back();
}

void ofLine(float x1, float y1, float x2, float y2) {
    if (!state.contextReady) {
        return;
    }
    useBatch(Primitive::Lines, 0);
    // Through pixel centres, so a line along integer coordinates covers exactly the
    // pixels from its start up to (not including) its end.
    addVertex(x1 + 0.5f, y1 + 0.5f, 0, 0);
    addVertex(x2 + 0.5f, y2 + 0.5f, 0, 0);
}

namespace ofkit::detail {

void attachContext() {
    state.contextReady = true;
    state.style = Style{};
    state.styleStack.clear();
    state.background = ofColor(200.0f, 255.0f);
}

void detachContext() {
    state.batch.clear();
    state.contextReady = false;
}

bool hasContext() { return state.contextReady; }

void beginFrame(int framebufferWidth, int framebufferHeight) {
    glViewport(0, 0, framebufferWidth, framebufferHeight);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, framebufferWidth, framebufferHeight, 0, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();

    glDisable(GL_DEPTH_TEST);
    glEnable(GL_BLEND);
    glBlendEquation(GL_FUNC_ADD);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    glDisable(GL_LINE_SMOOTH);
    glLineWidth(1.0f);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_COLOR_ARRAY);

    clearToBackground();
}

void flush() {
    if (state.batch.empty()) {
        return;
    }
    const Vertex* first = state.batch.data();
    const bool textured = state.batchPrimitive == Primitive::Quads;
    if (textured) {
        glEnable(GL_TEXTURE_2D);
        glBindTexture(GL_TEXTURE_2D, state.batchTexture);
        glEnableClientState(GL_TEXTURE_COORD_ARRAY);
        glTexCoordPointer(2, GL_FLOAT, sizeof(Vertex), &first->u);
    } else {
        glDisable(GL_TEXTURE_2D);
        glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    }
    glVertexPointer(2, GL_FLOAT, sizeof(Vertex), &first->x);
    glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(Vertex), &first->colour);
    glDrawArrays(textured ? GL_QUADS : GL_LINES, 0, static_cast<GLsizei>(state.batch.size()));
    state.batch.clear();
}

void drawTexture(const Texture& texture, float x, float y, float w, float h) {
    useBatch(Primitive::Quads, texture.getId());
    addVertex(x, y, 0, 0);
    addVertex(x + w, y, 1, 0);
    addVertex(x + w, y + h, 1, 1);
    addVertex(x, y + h, 0, 1);
}

ofColor currentColour() { return state.style.colour; }
ofColor backgroundColour() { return state.background; }

Texture& Texture::operator=(const Texture& other) {
    if (this != &other) {
        release();
    }
    return *this;
}

Texture::Texture(Texture&& other) noexcept : id(std::exchange(other.id, 0)) {}

Texture& Texture::operator=(Texture&& other) noexcept {
    if (this != &other) {
        release();
        id = std::exchange(other.id, 0);
    }
    return *this;
}

void Texture::upload(const unsigned char* pixels, int width, int height, int channels) {
    release();
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    const GLenum format = pixelFormat(channels);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), width, height, 0, format, GL_UNSIGNED_BYTE, pixels);
}

void Texture::release() {
    if (id == 0) {
        return;
    }
    // Without a context the texture went with it.
    if (state.contextReady) {
        if (state.batchTexture == id) {
            flush();
        }
        glDeleteTextures(1, &id);
    }
    id = 0;
}

} // namespace ofkit::detail
