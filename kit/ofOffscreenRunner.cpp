// The offscreen runner: an EGL display on Mesa's surfaceless platform, a legacy
// (compatibility) GL context current with no surface, and a framebuffer object
// with one RGBA8 renderbuffer that takes the shape the app asks for. Frames run
// update, clear, draw as the window's loop does, through the same renderer.
#include "ofOffscreenRunner.h"

#include "detail/ofPaths.h"
#include "detail/ofRenderer.h"
#include "detail/ofStyle.h"
#include "detail/ofWindow.h"
#include "ofAppRunner.h"
#include "ofLog.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glew.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char* const logModule = "ofOffscreenRunner";
// A window shows the same frame again once its app has settled; a runaway app
// is cut off after this many.
constexpr int frameLimit = 100;

bool fail(const std::string& why) {
    ofLog(OF_LOG_FATAL_ERROR, logModule, "no offscreen OpenGL: " + why);
    return false;
}

std::string eglErrorText() {
    char code[16];
    std::snprintf(code, sizeof code, "0x%04x", static_cast<unsigned>(eglGetError()));
    return std::string("EGL error ") + code;
}

} // namespace

struct ofOffscreenRunner::Context {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    GLuint framebuffer = 0;
    GLuint renderbuffer = 0;
    ofkit::detail::WindowShape initial;
    ofkit::detail::WindowShape shape;
    GLint largestSide = 0;

    bool open();
    bool loadGl();
    void makeFramebuffer();
    bool reshape(ofkit::detail::WindowShape wanted);
    ofOffscreenPixels readPixels() const;
    ~Context();
};

bool ofOffscreenRunner::Context::open() {
    const auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!getPlatformDisplay) {
        return fail("EGL has no eglGetPlatformDisplayEXT");
    }
    display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) {
        display = EGL_NO_DISPLAY;
        return fail("Mesa's surfaceless EGL platform does not start (" + eglErrorText() + ")");
    }
    if (!eglBindAPI(EGL_OPENGL_API)) {
        return fail("EGL offers no desktop OpenGL (" + eglErrorText() + ")");
    }
    // Nothing is drawn to a surface, so no configuration is needed; no version
    // asked for: Mesa then gives a compatibility context, as the renderer's
    // fixed-function drawing needs.
    context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, nullptr);
    if (context == EGL_NO_CONTEXT || !eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        return fail("the OpenGL context cannot be made (" + eglErrorText() + ")");
    }
    return loadGl();
}

bool ofOffscreenRunner::Context::loadGl() {
    glewExperimental = GL_TRUE;
    const GLenum status = glewInit();
    // Debian's GLEW is built for GLX: after loading the GL entry points it looks
    // for a GLX display, finds none for an EGL context and says so. The GL side
    // is loaded by then, so that one answer is success here.
    if (status != GLEW_OK && status != GLEW_ERROR_NO_GLX_DISPLAY) {
        return fail(reinterpret_cast<const char*>(glewGetErrorString(status)));
    }
    if (!glGenFramebuffers || !glRenderbufferStorage) {
        return fail("the context has no framebuffer objects");
    }
    if (!GLEW_MESA_framebuffer_flip_y) {
        return fail("the context cannot lay out a framebuffer object as a window (GL_MESA_framebuffer_flip_y)");
    }
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &largestSide);
    return true;
}

void ofOffscreenRunner::Context::makeFramebuffer() {
    glGenFramebuffers(1, &framebuffer);
    glGenRenderbuffers(1, &renderbuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffer);
    // Mesa keeps a window's rows top first and rasterises them so; a framebuffer
    // object is bottom first unless told otherwise, and then the ends of lines can
    // fall on other pixels. Laid out as a window, it draws exactly the same.
    glFramebufferParameteri(GL_FRAMEBUFFER, GL_FRAMEBUFFER_FLIP_Y_MESA, GL_TRUE);
}

// As a window takes a new size: the pixels are lost and the next frame is drawn.
bool ofOffscreenRunner::Context::reshape(ofkit::detail::WindowShape wanted) {
    if (wanted.width == shape.width && wanted.height == shape.height) {
        return true;
    }
    if (std::max(wanted.width, wanted.height) > largestSide) {
        ofLogError(logModule, "a " + std::to_string(wanted.width) + "x" + std::to_string(wanted.height) +
                                  " frame is larger than OpenGL draws here (" + std::to_string(largestSide) +
                                  " pixels a side at most)");
        return false;
    }
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, wanted.width, wanted.height);
    shape = wanted;
    ofkit::detail::markDamaged();
    return true;
}

ofOffscreenPixels ofOffscreenRunner::Context::readPixels() const {
    ofOffscreenPixels pixels{shape.width, shape.height, {}};
    const std::size_t rowBytes = 3 * static_cast<std::size_t>(shape.width);
    std::vector<unsigned char> bottomUp(rowBytes * static_cast<std::size_t>(shape.height));
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, shape.width, shape.height, GL_RGB, GL_UNSIGNED_BYTE, bottomUp.data());
    pixels.rgb.resize(bottomUp.size());
    for (int y = 0; y < shape.height; ++y) {
        std::memcpy(pixels.rgb.data() + static_cast<std::size_t>(y) * rowBytes,
                    bottomUp.data() + static_cast<std::size_t>(shape.height - 1 - y) * rowBytes, rowBytes);
    }
    return pixels;
}

// The display stays initialised: EGL gives every user in the process the same one,
// and terminating it unloads Mesa's driver, whose blocks LeakSanitizer can then
// no longer see referenced and blames on us. Only what the runner made goes.
ofOffscreenRunner::Context::~Context() {
    if (context != EGL_NO_CONTEXT) {
        ofkit::detail::detachContext();
        if (framebuffer != 0) {
            glDeleteRenderbuffers(1, &renderbuffer);
            glDeleteFramebuffers(1, &framebuffer);
        }
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(display, context);
    }
}

std::unique_ptr<ofOffscreenRunner> ofOffscreenRunner::create(int w, int h) {
    auto context = std::make_unique<Context>();
    context->initial = {w, h};
    if (!context->open()) {
        return nullptr;
    }
    context->makeFramebuffer();
    ofkit::detail::attachContext();
    ofkit::detail::enterExecutableDirectory();
    return std::unique_ptr<ofOffscreenRunner>(new ofOffscreenRunner(std::move(context)));
}

ofOffscreenRunner::ofOffscreenRunner(std::unique_ptr<Context> context) : context(std::move(context)) {}

ofOffscreenRunner::~ofOffscreenRunner() = default;

ofOffscreenPixels ofOffscreenRunner::run(ofBaseApp& app, const ofDragInfo& drop) {
    // A large mosaic's frames are not kept for the next app, also when this one throws.
    struct FramesReleased {
        ~FramesReleased() { ofkit::detail::releaseFrames(); }
    } const framesReleased;
    // As a fresh window: its first shape, the drawing defaults, nothing shown yet.
    ofSetWindowShape(context->initial.width, context->initial.height);
    ofkit::detail::resetDrawingState();
    ofkit::detail::markDamaged();
    app.setup();
    app.dragEvent(drop);
    for (int frame = 0; frame < frameLimit; ++frame) {
        app.update();
        if (!context->reshape(ofkit::detail::requestedWindowShape())) {
            return {};
        }
        ofkit::detail::beginFrame(context->shape.width, context->shape.height);
        app.draw();
        if (!ofkit::detail::endFrame()) {
            break;
        }
    }
    return context->readPixels();
}
