// Drawing state and the batched GL renderer behind pictures and lines.
// Relies on a legacy (compatibility) GL context: client vertex arrays, GL_QUADS,
// fixed-function texturing with GL_MODULATE, which multiplies texels by the colour.
#include "ofGraphics.h"

#include "detail/ofRenderer.h"
#include "detail/ofTexture.h"
#include "ofLog.h"

#include <GL/glew.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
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
    bool operator==(const Vertex&) const = default;
};

enum class Primitive { Clear, Quads, Lines };

// What a run of primitives draws with: a texture, or none for lines.
struct Source {
    GLuint texture = 0;
    std::uint64_t textureVersion = 0; // tells apart textures that reuse a freed name
    // Drawn at its own size on whole pixels: every pixel centre falls on a texel
    // centre, where the nearest texel is exactly what filtering would give, at a
    // fraction of the cost on a software renderer.
    bool pixelForPixel = false;
    bool operator==(const Source&) const = default;
};

// One GL call: a clear, or a run of quads (one texture) or lines.
struct Command {
    Primitive primitive = Primitive::Clear;
    ofColor clearColour;
    Source source;
    std::size_t firstVertex = 0, vertexCount = 0;
    bool operator==(const Command&) const = default;
};

// What one frame draws, in order.
struct Frame {
    int width = 0, height = 0;
    std::vector<Command> commands;
    std::vector<Vertex> vertices;
    bool operator==(const Frame&) const = default;
};

// Everything the renderer keeps, in one place. The frame on screen is kept, so a
// frame that would draw exactly the same is neither drawn nor swapped again.
struct RendererState {
    bool contextReady = false;
    bool inFrame = false;
    bool damaged = true; // the window lost its pixels, or shows nothing yet
    ofColor background{200.0f, 255.0f};
    Style style;
    std::vector<Style> styleStack;
    Frame frame;
    Frame shownFrame;
    std::vector<GLuint> texturesToDelete; // freed during a frame still to be drawn
    std::uint64_t uploads = 0;
};

RendererState state;

void addClear() {
    Command clear;
    clear.clearColour = state.background;
    state.frame.commands.push_back(clear);
}

// Extends the last run when it has the same primitive and source, so that runs
// reach GL in exactly the order the primitives were asked for.
void addPrimitive(Primitive primitive, const Source& source, std::initializer_list<Vertex> vertices) {
    std::vector<Command>& commands = state.frame.commands;
    const bool extendsLast =
        !commands.empty() && commands.back().primitive == primitive && commands.back().source == source;
    if (!extendsLast) {
        Command run;
        run.primitive = primitive;
        run.source = source;
        run.firstVertex = state.frame.vertices.size();
        commands.push_back(run);
    }
    commands.back().vertexCount += vertices.size();
    state.frame.vertices.insert(state.frame.vertices.end(), vertices);
}

Vertex vertex(float x, float y, float u, float v) { return {x, y, u, v, state.style.colour}; }

// Sets every piece of GL state the kit relies on rather than trusting what was left.
void setFrameState(int width, int height) {
    glViewport(0, 0, width, height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, width, height, 0, -1, 1);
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
}

void execute(const Command& command, const std::vector<Vertex>& vertices) {
    if (command.primitive == Primitive::Clear) {
        const ofColor& c = command.clearColour;
        glClearColor(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        return;
    }
    const Vertex* first = vertices.data() + command.firstVertex;
    const bool textured = command.primitive == Primitive::Quads;
    if (textured) {
        glEnable(GL_TEXTURE_2D);
        glBindTexture(GL_TEXTURE_2D, command.source.texture);
        const GLint filter = command.source.pixelForPixel ? GL_NEAREST : GL_LINEAR;
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
        glEnableClientState(GL_TEXTURE_COORD_ARRAY);
        glTexCoordPointer(2, GL_FLOAT, sizeof(Vertex), &first->u);
    } else {
        glDisable(GL_TEXTURE_2D);
        glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    }
    glVertexPointer(2, GL_FLOAT, sizeof(Vertex), &first->x);
    glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(Vertex), &first->colour);
    glDrawArrays(textured ? GL_QUADS : GL_LINES, 0, static_cast<GLsizei>(command.vertexCount));
}

void deleteTextures(std::vector<GLuint>& textures) {
    if (!textures.empty()) {
        glDeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());
        textures.clear();
    }
}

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
    // Outside a frame there is nothing to clear: every frame starts with a clear.
    if (state.inFrame) {
        addClear();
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
    if (!state.inFrame) {
        return;
    }
    // Through pixel centres, so a line along integer coordinates covers exactly the
    // pixels from its start up to (not including) its end.
    addPrimitive(Primitive::Lines, Source{}, {vertex(x1 + 0.5f, y1 + 0.5f, 0, 0), vertex(x2 + 0.5f, y2 + 0.5f, 0, 0)});
}

namespace ofkit::detail {

void attachContext() {
    state = RendererState{};
    state.contextReady = true;
}

void detachContext() { state = RendererState{}; }

bool hasContext() { return state.contextReady; }

void markDamaged() { state.damaged = true; }

void beginFrame(int framebufferWidth, int framebufferHeight) {
    state.frame.width = framebufferWidth;
    state.frame.height = framebufferHeight;
    state.frame.commands.clear();
    state.frame.vertices.clear();
    state.inFrame = true;
    addClear();
}

bool endFrame() {
    state.inFrame = false;
    const bool unchanged = !state.damaged && state.frame == state.shownFrame;
    if (!unchanged) {
        setFrameState(state.frame.width, state.frame.height);
        for (const Command& command : state.frame.commands) {
            execute(command, state.frame.vertices);
        }
        std::swap(state.frame, state.shownFrame);
        state.damaged = false;
    }
    deleteTextures(state.texturesToDelete);
    return !unchanged;
}

void drawTexture(const Texture& texture, float x, float y, float w, float h) {
    if (!state.inFrame) {
        return;
    }
    const bool pixelForPixel = w == static_cast<float>(texture.getWidth()) &&
                               h == static_cast<float>(texture.getHeight()) && x == std::floor(x) && y == std::floor(y);
    addPrimitive(Primitive::Quads, {texture.getId(), texture.getVersion(), pixelForPixel},
                 {vertex(x, y, 0, 0), vertex(x + w, y, 1, 0), vertex(x + w, y + h, 1, 1), vertex(x, y + h, 0, 1)});
}

ofColor backgroundColour() { return state.background; }

Texture& Texture::operator=(const Texture& other) {
    if (this != &other) {
        release();
    }
    return *this;
}

Texture::Texture(Texture&& other) noexcept
    : id(std::exchange(other.id, 0)), version(std::exchange(other.version, 0)), width(std::exchange(other.width, 0)),
      height(std::exchange(other.height, 0)) {}

Texture& Texture::operator=(Texture&& other) noexcept {
    if (this != &other) {
        release();
        id = std::exchange(other.id, 0);
        version = std::exchange(other.version, 0);
        width = std::exchange(other.width, 0);
        height = std::exchange(other.height, 0);
    }
    return *this;
}

void Texture::upload(const unsigned char* pixels, int width, int height, int channels) {
    release();
    glGenTextures(1, &id);
    version = ++state.uploads;
    this->width = width;
    this->height = height;
    glBindTexture(GL_TEXTURE_2D, id);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // The filter is chosen at each draw.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    const GLenum format = pixelFormat(channels);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), width, height, 0, format, GL_UNSIGNED_BYTE, pixels);
}

void Texture::release() {
    if (id == 0) {
        return;
    }
    // Without a context the texture went with it; during a frame it waits until the
    // frame, which may draw it, has been drawn.
    if (state.inFrame) {
        state.texturesToDelete.push_back(id);
    } else if (state.contextReady) {
        glDeleteTextures(1, &id);
    }
    id = 0;
    version = 0;
    width = height = 0;
}

} // namespace ofkit::detail
