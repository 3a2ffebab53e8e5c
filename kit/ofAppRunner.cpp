// Window, events and the frame loop, over GLFW 3 on X11 or Wayland.
// Every window event enters through one dispatch point that calls the app's handler.
// A drop is only copied in its callback, so the drag source hears back at once; it is
// handed to the app right after event polling, and the headers of its pictures are
// all answered before the next update. Waits for the decoder keep the events flowing.
// The window carries the program's X11 class and icon, or its Wayland app id, so
// docks match it to its desktop entry; its title stays empty.
// Sizes the program sets and sees are in the display's pixels, and frames are drawn
// in the framebuffer's pixels: where a window unit is several pixels (a Wayland
// output of scale 2), the window is asked for the pixels divided by that scale, and
// pointer positions are multiplied by it.
// Xlib's default error handler ends the process on any protocol error (a refused
// window size, a drag source that vanished mid-drop); the kit logs them instead.
#include "ofAppRunner.h"

#include "detail/ofPaths.h"
#include "detail/ofPictureLoads.h"
#include "detail/ofRenderer.h"
#include "detail/ofStyle.h"
#include "detail/ofWindow.h"
#include "detail/ofWindowPlatform.h"
#include "ofImage.h"
#include "ofLog.h"

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char* const logModule = "ofAppRunner";
constexpr int escapeKeyCode = 27;
// In the data folder, so read once the app's setup has named that.
const char* const windowIconName = "tessella.png";
// While the kit waits for the decoder, the window's events are handled this often.
constexpr auto eventPeriod = std::chrono::milliseconds(10);

struct WindowState {
    GLFWwindow* window = nullptr;
    ofBaseApp* app = nullptr;
    Clock::duration framePeriod{};
    // The size last asked of the window system, which may give the window another.
    ofkit::detail::WindowShape requested;
    // The framebuffer's, as the window system last reported it. Asking for it would
    // cost two round trips to the X server in every frame.
    ofkit::detail::WindowShape size;
    // The framebuffer's pixels per window unit: 1 on X11; on Wayland the scale of the
    // output the window is on, once the compositor has told it.
    float pixelScale = 1.0f;
    // Worked out when first asked for after the window moved or changed size, or the
    // screens changed: it costs round trips to the X server.
    std::optional<ofkit::detail::WindowShape> largest;
    // Drops taken by the callback, for the next dispatch.
    std::vector<ofDragInfo> drops;
    // Inside a GLFW callback, GLFW's event polling must not be called again.
    int callbackDepth = 0;
};

WindowState windowState;
volatile std::sig_atomic_t terminationSignalled = 0;
// While the window opens, the window system's libraries may wait for good (a GL driver
// that cannot start its threads) and nothing of the program's is held yet: a
// termination signal then ends the program at once.
volatile std::sig_atomic_t windowOpening = 0;

void onTerminationSignal(int) {
    terminationSignalled = 1;
    if (windowOpening) {
        _exit(EXIT_SUCCESS);
    }
}

// The signal dispositions the kit takes over from ofSetupOpenGL until the run ends:
// SIGINT and SIGTERM end the loop cleanly, and SIGPIPE is ignored so that a console
// that went away (`tessella | head -1`) fails the log's writes instead of ending
// the program.
struct SignalDispositions {
    struct sigaction interrupt {};
    struct sigaction terminate {};
    struct sigaction brokenPipe {};
};

SignalDispositions previousDispositions;
bool signalsInstalled = false;

void installSignalHandlers() {
    if (signalsInstalled) {
        return;
    }
    terminationSignalled = 0;
    struct sigaction ending {};
    ending.sa_handler = onTerminationSignal;
    sigemptyset(&ending.sa_mask);
    struct sigaction ignoring {};
    ignoring.sa_handler = SIG_IGN;
    sigemptyset(&ignoring.sa_mask);
    sigaction(SIGINT, &ending, &previousDispositions.interrupt);
    sigaction(SIGTERM, &ending, &previousDispositions.terminate);
    sigaction(SIGPIPE, &ignoring, &previousDispositions.brokenPipe);
    signalsInstalled = true;
}

void restoreSignalHandlers() {
    if (!signalsInstalled) {
        return;
    }
    sigaction(SIGINT, &previousDispositions.interrupt, nullptr);
    sigaction(SIGTERM, &previousDispositions.terminate, nullptr);
    sigaction(SIGPIPE, &previousDispositions.brokenPipe, nullptr);
    signalsInstalled = false;
}

int onXError(Display* display, XErrorEvent* event) {
    char text[256] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    ofLogWarning(logModule, "X error ignored: " + std::string(text) + " (request " +
                                std::to_string(event->request_code) + "." + std::to_string(event->minor_code) + ")");
    return 0;
}

// GLFW hands error handling back to Xlib's default after some of its calls, so the
// kit puts its own handler back after each of them. The one the process had before
// the kit's first is given back when the run ends, as the signals are.
XErrorHandler previousXErrorHandler = nullptr;
bool xErrorHandlerInstalled = false;

void installXErrorHandler() {
    const XErrorHandler replaced = XSetErrorHandler(onXError);
    if (!xErrorHandlerInstalled) {
        previousXErrorHandler = replaced;
        xErrorHandlerInstalled = true;
    }
}

void restoreXErrorHandler() {
    if (xErrorHandlerInstalled) {
        XSetErrorHandler(previousXErrorHandler);
        xErrorHandlerInstalled = false;
    }
}

void onGlfwError(int code, const char* description) {
    ofLogError(logModule, "GLFW error " + std::to_string(code) + ": " + description);
}

[[noreturn]] void failWithoutWindow(const std::string& why) {
    ofLog(OF_LOG_FATAL_ERROR, logModule, why);
    glfwTerminate();
    std::exit(EXIT_FAILURE);
}

std::string openFileLimitTooLow() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    return "the limit on open files (ulimit -n " + std::to_string(limit.rlim_max) +
           ") is too low for the program's own pictures";
}

// The requested content size, in window units.
void askForRequestedShape() {
    const auto units = [](int pixels) {
        return std::max(1, static_cast<int>(std::lround(static_cast<float>(pixels) / windowState.pixelScale)));
    };
    glfwSetWindowSize(windowState.window, units(windowState.requested.width), units(windowState.requested.height));
    installXErrorHandler();
}

// Takes the pixel scale the framebuffer shows now, and where it changed, asks the
// window system again for the size last requested. The window's own size is read
// here, with the framebuffer's just reported: the two are then of one moment.
void followPixelScale(GLFWwindow* window) {
    int width = 0, height = 0;
    glfwGetWindowSize(window, &width, &height);
    if (width <= 0 || windowState.size.width <= 0) {
        return;
    }
    const float scale = static_cast<float>(windowState.size.width) / static_cast<float>(width);
    if (scale != windowState.pixelScale) {
        windowState.pixelScale = scale;
        askForRequestedShape();
    }
}

// Counts the callbacks under way.
class InsideCallback {
public:
    InsideCallback() { ++windowState.callbackDepth; }
    ~InsideCallback() { --windowState.callbackDepth; }
    InsideCallback(const InsideCallback&) = delete;
    InsideCallback& operator=(const InsideCallback&) = delete;
};

// The one way in for events: every callback lands here, and here the app is called.
struct Dispatch {
    static void key(GLFWwindow* window, int key, int, int action, int) {
        const InsideCallback inside;
        const int code = key == GLFW_KEY_ESCAPE ? escapeKeyCode : key;
        if (action == GLFW_PRESS) {
            windowState.app->keyPressed(code);
            if (code == escapeKeyCode) {
                glfwSetWindowShouldClose(window, GLFW_TRUE);
            }
        } else if (action == GLFW_RELEASE) {
            windowState.app->keyReleased(code);
        }
    }

    static void cursor(GLFWwindow* window, double x, double y) {
        const InsideCallback inside;
        ofBaseApp& app = *windowState.app;
        app.mouseX = static_cast<int>(x * windowState.pixelScale);
        app.mouseY = static_cast<int>(y * windowState.pixelScale);
        const int button = pressedButton(window);
        if (button < 0) {
            app.mouseMoved(app.mouseX, app.mouseY);
        } else {
            app.mouseDragged(app.mouseX, app.mouseY, button);
        }
    }

    static void button(GLFWwindow*, int button, int action, int) {
        const InsideCallback inside;
        ofBaseApp& app = *windowState.app;
        if (action == GLFW_PRESS) {
            app.mousePressed(app.mouseX, app.mouseY, button);
        } else {
            app.mouseReleased(app.mouseX, app.mouseY, button);
        }
    }

    static void entry(GLFWwindow*, int entered) {
        const InsideCallback inside;
        windowState.app->windowEntry(entered);
    }

    static void resized(GLFWwindow* window, int w, int h) {
        const InsideCallback inside;
        windowState.size = {w, h};
        windowState.largest.reset();
        followPixelScale(window);
        windowState.app->windowResized(w, h);
    }

    static void moved(GLFWwindow*, int, int) { windowState.largest.reset(); }

    static void screensChanged(GLFWmonitor*, int) { windowState.largest.reset(); }

    // The window system lost the window's pixels (it was uncovered or restored).
    static void refresh(GLFWwindow*) { ofkit::detail::markDamaged(); }

    // GLFW keeps the paths only until this returns, so they are copied, each up to
    // its end, and kept for the next dispatch: GLFW tells the drag source the drop is
    // done when this returns. No exception may unwind into GLFW's C code.
    static void drop(GLFWwindow* window, int count, const char** paths) {
        try {
            ofDragInfo info;
            info.paths.assign(paths, paths + count);
            double x = 0, y = 0;
            glfwGetCursorPos(window, &x, &y);
            info.dropPoint = {static_cast<float>(x) * windowState.pixelScale,
                              static_cast<float>(y) * windowState.pixelScale, 0.0f};
            windowState.drops.push_back(std::move(info));
        } catch (const std::bad_alloc&) {
            ofLogError(logModule, "not enough memory to take a drop of " + std::to_string(count) + " files");
        }
    }

private:
    static int pressedButton(GLFWwindow* window) {
        for (int button = GLFW_MOUSE_BUTTON_1; button <= GLFW_MOUSE_BUTTON_LAST; ++button) {
            if (glfwGetMouseButton(window, button) == GLFW_PRESS) {
                return button;
            }
        }
        return -1;
    }
};

// The screen whose area holds the window's centre, else the primary one; on Wayland,
// where a window is not told its place, the primary one.
GLFWmonitor* screenOfWindow() {
    GLFWmonitor* primary = glfwGetPrimaryMonitor();
    if (!ofkit::detail::platformTellsWindowPlace()) {
        return primary;
    }
    int x = 0, y = 0, width = 0, height = 0;
    glfwGetWindowPos(windowState.window, &x, &y);
    glfwGetWindowSize(windowState.window, &width, &height);
    const int centreX = x + width / 2, centreY = y + height / 2;
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    for (int i = 0; i < count; ++i) {
        int left = 0, top = 0;
        glfwGetMonitorPos(monitors[i], &left, &top);
        const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
        if (mode && centreX >= left && centreX < left + mode->width && centreY >= top && centreY < top + mode->height) {
            return monitors[i];
        }
    }
    return primary;
}

// The work area (the screen less its panels) less the window's frame, in pixels.
ofkit::detail::WindowShape largestShapeOnScreen() {
    GLFWmonitor* monitor = screenOfWindow();
    if (!monitor) {
        return {};
    }
    const ofkit::detail::WindowShape area = ofkit::detail::workAreaInUnits(monitor);
    int left = 0, top = 0, right = 0, bottom = 0;
    glfwGetWindowFrameSize(windowState.window, &left, &top, &right, &bottom);
    installXErrorHandler();
    const auto pixels = [](int units) {
        return std::max(1, static_cast<int>(static_cast<float>(units) * windowState.pixelScale));
    };
    return {pixels(area.width - left - right), pixels(area.height - top - bottom)};
}

void connectCallbacks(GLFWwindow* window) {
    glfwSetKeyCallback(window, Dispatch::key);
    glfwSetCursorPosCallback(window, Dispatch::cursor);
    glfwSetMouseButtonCallback(window, Dispatch::button);
    glfwSetCursorEnterCallback(window, Dispatch::entry);
    glfwSetFramebufferSizeCallback(window, Dispatch::resized);
    glfwSetWindowPosCallback(window, Dispatch::moved);
    glfwSetMonitorCallback(Dispatch::screensChanged);
    glfwSetDropCallback(window, Dispatch::drop);
    glfwSetWindowRefreshCallback(window, Dispatch::refresh);
}

// Sleeps until the next frame is due; a late frame starts at once without
// building up a debt of frames.
void paceFrame(Clock::time_point& nextFrame) {
    if (windowState.framePeriod == Clock::duration::zero()) {
        return;
    }
    const auto now = Clock::now();
    if (nextFrame > now) {
        std::this_thread::sleep_until(nextFrame);
    } else {
        nextFrame = now;
    }
    nextFrame += windowState.framePeriod;
}

void pollEvents() {
    glfwPollEvents();
    installXErrorHandler();
}

// The drops taken so far, in order; one that comes while these are handed over (the
// app waits for the decoder) is kept for the next dispatch. The kit remembers each
// drop's entries so that they are opened as dropped, never inside the data folder.
// Every header asked for is answered before the next update, so the analysis sees
// the whole drop.
void dispatchDrops(ofBaseApp& app) {
    std::vector<ofDragInfo> drops = std::exchange(windowState.drops, {});
    for (ofDragInfo& drop : drops) {
        if (ofkit::detail::programEnding()) {
            return;
        }
        ofkit::detail::rememberDrop(drop.paths);
        app.dragEvent(std::move(drop));
    }
    ofkit::detail::settlePictureLoads();
}

void runFrame(ofBaseApp& app) {
    app.update();
    ofkit::detail::beginFrame(windowState.size.width, windowState.size.height);
    app.draw();
    if (ofkit::detail::endFrame()) {
        glfwSwapBuffers(windowState.window);
    }
    pollEvents();
    dispatchDrops(app);
}

// GLFW takes 8-bit RGBA, rows top to bottom: the picture's own layout with alpha.
void setWindowIcon() {
    if (!ofkit::detail::platformTakesWindowIcon()) {
        return;
    }
    ofImage icon;
    if (!icon.loadImage(windowIconName)) {
        return; // logged by the picture
    }
    unsigned char* pixels = icon.getPixels();
    if (icon.getNumChannels() != 4) {
        ofLogWarning(logModule, std::string("window icon ignored, it has no alpha channel: ") + windowIconName);
        return;
    }
    const GLFWimage image{static_cast<int>(icon.getWidth()), static_cast<int>(icon.getHeight()), pixels};
    glfwSetWindowIcon(windowState.window, 1, &image);
}

// A colour channel, 0 to 255, as the bits of a TrueColor pixel under the mask.
unsigned long channelBits(unsigned long mask, unsigned char value) {
    if (mask == 0) {
        return 0;
    }
    const int shift = std::countr_zero(mask);
    const unsigned long largest = mask >> shift;
    return ((value * largest + 127) / 255) << shift;
}

// The X server paints a window's background itself, at once, wherever the window's
// pixels are not drawn yet: with the frame's own colour it is never black.
void paintBackgroundOnMap(const ofColor& colour) {
#ifdef GLFW_PLATFORM_X11
    if (glfwGetPlatform() != GLFW_PLATFORM_X11) {
        return;
    }
#endif
    Display* display = glfwGetX11Display();
    const ::Window window = glfwGetX11Window(windowState.window);
    XWindowAttributes attributes;
    if (!display || !window || !XGetWindowAttributes(display, window, &attributes) ||
        attributes.visual->c_class != TrueColor) {
        return;
    }
    const Visual& visual = *attributes.visual;
    XSetWindowBackground(display, window,
                         channelBits(visual.red_mask, colour.r) | channelBits(visual.green_mask, colour.g) |
                             channelBits(visual.blue_mask, colour.b));
}

// Mapped only once the first frame is drawn, so it never shows anything else.
void showWindow() {
    paintBackgroundOnMap(ofkit::detail::backgroundColour());
    glfwShowWindow(windowState.window);
    installXErrorHandler();
    // What was drawn before the window was mapped may not have reached it.
    ofkit::detail::markDamaged();
}

void closeWindow() {
    glfwSetMonitorCallback(nullptr);
    ofkit::detail::detachContext();
    glfwDestroyWindow(windowState.window);
    windowState.window = nullptr;
    glfwTerminate();
}

} // namespace

void ofSetupOpenGL(int w, int h, ofWindowMode) {
    // Before GLFW opens its display connection and pipes.
    ofOpenClosedStandardStreams();
    // Before anything slow: a signal that comes while the window opens still ends
    // the program cleanly.
    installSignalHandlers();
    windowOpening = 1;
    glfwSetErrorCallback(onGlfwError);
    installXErrorHandler();
    ofkit::detail::chooseWindowPlatform();
    if (!glfwInit()) {
        failWithoutWindow("cannot start GLFW: no display to open a window on");
    }
    // Everything is drawn flat, in order: no depth or stencil buffer to clear or test.
    glfwWindowHint(GLFW_DEPTH_BITS, 0);
    glfwWindowHint(GLFW_STENCIL_BITS, 0);
    ofkit::detail::hintWindow();
    // The program alone sets the size: the window tells the window manager that its
    // smallest and largest sizes are the one it has, at every change.
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    // Shown by ofRunApp once its first frame is drawn.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    windowState.window = glfwCreateWindow(w, h, "", nullptr, nullptr);
    installXErrorHandler();
    if (!windowState.window) {
        failWithoutWindow("the window system refused a " + std::to_string(w) + "x" + std::to_string(h) + " window");
    }
    windowState.requested = {w, h};
    windowState.pixelScale = 1.0f;
    windowState.largest.reset();
    glfwGetFramebufferSize(windowState.window, &windowState.size.width, &windowState.size.height);
    followPixelScale(windowState.window);
    glfwMakeContextCurrent(windowState.window);
    glewExperimental = GL_TRUE;
    if (const GLenum status = glewInit(); !ofkit::detail::glewLoadedFor(windowState.window, status)) {
        failWithoutWindow("cannot load OpenGL: " +
                          std::string(reinterpret_cast<const char*>(glewGetErrorString(status))));
    }
    glfwSwapInterval(1);
    ofkit::detail::attachContext();
    windowOpening = 0;
}

void ofRunApp(std::unique_ptr<ofBaseApp> app) {
    if (!windowState.window) {
        failWithoutWindow("ofRunApp() needs a window: call ofSetupOpenGL() first");
    }
    ofkit::detail::enterExecutableDirectory();
    windowState.app = app.get();
    connectCallbacks(windowState.window);

    app->setup();
    setWindowIcon();
    runFrame(*app);
    // The program's own pictures, loaded by its setup and drawn in the first frame:
    // without their files, no drop could show either.
    if (ofkit::detail::picturesRanOutOfFiles()) {
        failWithoutWindow(openFileLimitTooLow());
    }
    showWindow();
    auto nextFrame = Clock::now();
    while (!glfwWindowShouldClose(windowState.window) && !terminationSignalled) {
        paceFrame(nextFrame);
        runFrame(*app);
    }
    app->exit();
    // The app's textures are released while their context still exists.
    app.reset();
    windowState.app = nullptr;
    windowState.drops.clear();
    closeWindow();
    restoreSignalHandlers();
    restoreXErrorHandler();
}

void ofSetFrameRate(int framesPerSecond) {
    windowState.framePeriod =
        framesPerSecond > 0
            ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / framesPerSecond))
            : Clock::duration::zero();
}

void ofSetVerticalSync(bool sync) {
    if (windowState.window) {
        glfwSwapInterval(sync ? 1 : 0);
    }
}

// Asks the window system once per new size: a window manager may give the window
// another size, and asking again in every frame would fight it.
void ofSetWindowShape(int w, int h) {
    const bool unchanged = w == windowState.requested.width && h == windowState.requested.height;
    if (w <= 0 || h <= 0 || unchanged) {
        return;
    }
    windowState.requested = {w, h};
    if (windowState.window) {
        askForRequestedShape();
    }
}

ofWindowShape ofGetLargestWindowShape() {
    if (!windowState.window) {
        return {};
    }
    if (!windowState.largest) {
        windowState.largest = largestShapeOnScreen();
    }
    return *windowState.largest;
}

namespace ofkit::detail {

WindowShape requestedWindowShape() { return windowState.requested; }

// The two that installSignalHandlers takes over.
sigset_t terminationSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

bool terminationRequested() { return terminationSignalled != 0; }

bool programEnding() {
    return terminationRequested() || (windowState.window && glfwWindowShouldClose(windowState.window));
}

// The termination signals, blocked by the caller, are let through inside ppoll only.
void waitWithEventsFlowing(std::span<pollfd> watched, std::chrono::steady_clock::duration timeout) {
    const bool eventsFlow = windowState.window && windowState.app && windowState.callbackDepth == 0;
    if (eventsFlow) {
        timeout = std::min<std::chrono::steady_clock::duration>(timeout, eventPeriod);
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const timespec wait{static_cast<time_t>(seconds.count()),
                        static_cast<long>(std::chrono::nanoseconds(timeout - seconds).count())};
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    const sigset_t ending = terminationSignals();
    for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(&ending, signal) == 1) {
            sigdelset(&mask, signal);
        }
    }
    ppoll(watched.data(), watched.size(), &wait, &mask);
    if (eventsFlow) {
        pollEvents();
    }
}

} // namespace ofkit::detail
