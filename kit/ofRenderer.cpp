// The batched GL renderer behind pictures and lines: records each frame, draws it
// at the frame's end unless the framebuffer already shows it, and frees texture
// names once no recorded frame can draw them.
// Relies on a legacy (compatibility) GL context: client vertex arrays, GL_QUADS,
// fixed-function texturing with GL_MODULATE, which multiplies texels by the colour.
#include "detail/ofRenderer.h"

#include "detail/ofStyle.h"
#include "detail/ofTexture.h"

#include <GL/glew.h>

#include <cmath>
#include <initializer_list>
#include <utility>
#include <vector>

namespace {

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
struct Renderer {
    std::uint64_t context = 0;
    bool inFrame = false;
    bool damaged = true; // the framebuffer lost its pixels, or shows nothing yet
    Frame frame;
    Frame shownFrame;
    std::vector<GLuint> texturesToDelete; // freed during a frame still to be drawn
};

Renderer renderer;
std::uint64_t contextsAttached = 0;

// Extends the last run when it has the same primitive and source, so that runs
// reach GL in exactly the order the primitives were asked for.
void addPrimitive(Primitive primitive, const Source& source, std::initializer_list<Vertex> vertices) {
    std::vector<Command>& commands = renderer.frame.commands;
    const bool extendsLast =
        !commands.empty() && commands.back().primitive == primitive && commands.back().source == source;
    if (!extendsLast) {
        Command run;
        run.primitive = primitive;
        run.source = source;
        run.firstVertex = renderer.frame.vertices.size();
        commands.push_back(run);
    }
    commands.back().vertexCount += vertices.size();
    renderer.frame.vertices.insert(renderer.frame.vertices.end(), vertices);
}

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

} // namespace

namespace ofkit::detail {

void attachContext() {
    renderer = Renderer{};
    renderer.context = ++contextsAttached;
    resetDrawingState();
}

void detachContext() { renderer = Renderer{}; }

bool hasContext() { return renderer.context != 0; }

std::uint64_t currentContext() { return renderer.context; }

void markDamaged() { renderer.damaged = true; }

void releaseFrames() {
    renderer.inFrame = false;
    deleteTextures(renderer.texturesToDelete);
    renderer.frame = Frame{};
    renderer.shownFrame = Frame{};
    renderer.damaged = true;
}

void beginFrame(int framebufferWidth, int framebufferHeight) {
    renderer.frame.width = framebufferWidth;
    renderer.frame.height = framebufferHeight;
    renderer.frame.commands.clear();
    renderer.frame.vertices.clear();
    renderer.inFrame = true;
    recordClear(backgroundColour());
}

bool endFrame() {
    renderer.inFrame = false;
    const bool unchanged = !renderer.damaged && renderer.frame == renderer.shownFrame;
    if (!unchanged) {
        setFrameState(renderer.frame.width, renderer.frame.height);
        for (const Command& command : renderer.frame.commands) {
            execute(command, renderer.frame.vertices);
        }
        std::swap(renderer.frame, renderer.shownFrame);
        renderer.damaged = false;
    }
    deleteTextures(renderer.texturesToDelete);
    return !unchanged;
}

// Outside a frame there is nothing to clear: every frame starts with a clear.
void recordClear(const ofColor& colour) {
    if (!renderer.inFrame) {
        return;
    }
    Command clear;
    clear.clearColour = colour;
    renderer.frame.commands.push_back(clear);
}

void recordLine(float x1, float y1, float x2, float y2, const ofColor& colour) {
    if (!renderer.inFrame) {
        return;
    }
    // Through pixel centres, so a line along integer coordinates covers exactly the
    // pixels from its start up to (not including) its end.
    addPrimitive(Primitive::Lines, Source{},
                 {Vertex{x1 + 0.5f, y1 + 0.5f, 0, 0, colour}, Vertex{x2 + 0.5f, y2 + 0.5f, 0, 0, colour}});
}

void drawTexture(const Texture& texture, float x, float y, float w, float h) {
    if (!renderer.inFrame) {
        return;
    }
    const bool pixelForPixel = w == static_cast<float>(texture.getWidth()) &&
                               h == static_cast<float>(texture.getHeight()) && x == std::floor(x) && y == std::floor(y);
    const ofColor colour = currentColour();
    addPrimitive(Primitive::Quads, {texture.getId(), texture.getVersion(), pixelForPixel},
                 {Vertex{x, y, 0, 0, colour}, Vertex{x + w, y, 1, 0, colour}, Vertex{x + w, y + h, 1, 1, colour},
                  Vertex{x, y + h, 0, 1, colour}});
}

void deleteTexture(unsigned int id) {
    if (renderer.inFrame) {
        renderer.texturesToDelete.push_back(id);
    } else {
        glDeleteTextures(1, &id);
    }
}

} // namespace ofkit::detail
