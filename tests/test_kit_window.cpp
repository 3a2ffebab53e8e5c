// The kit's own window, in this process, on a private Xvfb: requests and errors
// that the window system would otherwise answer by ending the program.
// gtest comes before the X headers, whose macros (None, Bool) clash with it.
#include <gtest/gtest.h>

#include "detail/ofWindow.h"
#include "fixtures.h"
#include "ofkit.h"
#include "xharness.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <link.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// One step of a script: run in every frame until it returns true, then the next
// step starts.
using Step = std::function<bool()>;

Step once(std::function<void()> action) {
    return [action = std::move(action)] {
        action();
        return true;
    };
}

// What a script saw of its run.
struct ScriptRecord {
    bool finished = false;
    ofkit::detail::WindowShape reportedSize; // the last size the window system reported
};

// Runs its steps in order, one per frame, then ends the loop as a SIGTERM would; a
// step still waiting after the time limit ends it too, with the script unfinished.
// Each frame draws what `drawing` draws.
class ScriptedApp : public ofBaseApp {
public:
    ScriptedApp(std::vector<Step> steps, std::function<void()> drawing, ScriptRecord& record)
        : steps(std::move(steps)), drawing(std::move(drawing)), record(record) {}

    // Paced, so that waiting steps do not spin.
    void setup() override { ofSetFrameRate(100); }

    void draw() override { drawing(); }

    void update() override {
        if (next < steps.size() && steps[next]()) {
            ++next;
        }
        record.finished = next == steps.size();
        if (record.finished || std::chrono::steady_clock::now() > deadline) {
            std::raise(SIGTERM);
        }
    }

    void windowResized(int w, int h) override { record.reportedSize = {w, h}; }

private:
    std::vector<Step> steps;
    std::function<void()> drawing;
    ScriptRecord& record;
    size_t next = 0;
    const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + 10s;
};

// Keeps the loaded GL driver in memory after the window has gone. LeakSanitizer does
// not look into a library that has been unloaded, so blocks that only the driver's
// own globals still point to would be reported as leaks of this test.
void keepGlDriverLoaded() {
    dl_iterate_phdr(
        [](dl_phdr_info* library, size_t, void*) {
            if (std::strstr(library->dlpi_name, "_dri.so") != nullptr) {
                dlopen(library->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            }
            return 0;
        },
        nullptr);
}

class KitWindow : public testing::Test {
protected:
    // On the private X server even in a Wayland session.
    void SetUp() override {
        setenv("DISPLAY", xvfb->display().c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
    }

    // Opens the kit's window and runs the script in it; true when every step was done.
    bool run(
        std::vector<Step> script, std::function<void()> drawing = [] {}) {
        record = {};
        window = 0;
        ofSetupOpenGL(400, 400, OF_WINDOW);
        keepGlDriverLoaded();
        // The window is mapped once its first frame is drawn: looked for in the frames.
        script.insert(script.begin(), [this] {
            window = client.findWindowByPid(getpid(), 0s);
            return window != 0;
        });
        ofRunApp(std::make_unique<ScriptedApp>(std::move(script), std::move(drawing), record));
        if (window == 0) {
            ADD_FAILURE() << "the kit's window did not show";
        }
        return record.finished;
    }

    bool windowHasSize(int width, int height) {
        const xharness::Client::Size size = client.windowSize(window);
        return size.width == width && size.height == height;
    }

    std::uint8_t redAt(int x, int y) { return client.grab(window).at(x, y)[0]; }

    std::unique_ptr<xharness::Xvfb> xvfb = xharness::Xvfb::start();
    xharness::Client client{xvfb->display()};
    Window window = 0;
    ScriptRecord record;
};

// Every request the kit has made is carried out by the X server when this returns.
void syncKitRequests() { XSync(glfwGetX11Display(), False); }

bool pinnedTo(const xharness::Client::SizeLimits& limits, int width, int height) {
    const auto is = [&](const std::optional<xharness::Client::Size>& size) {
        return size && size->width == width && size->height == height;
    };
    return is(limits.minimum) && is(limits.maximum);
}

TEST_F(KitWindow, ShapeWithoutAreaLeavesTheWindowAsItIs) {
    xharness::Client::Size afterBadShapes;
    ASSERT_TRUE(run({
        once([&] {
            ofSetWindowShape(640, 0);
            ofSetWindowShape(0, 480);
            ofSetWindowShape(-32, 32);
            syncKitRequests();
            afterBadShapes = client.windowSize(window);
        }),
        once([] { ofSetWindowShape(320, 224); }),
        [&] { return windowHasSize(320, 224); },
    }));

    EXPECT_EQ(afterBadShapes.width, 400);
    EXPECT_EQ(afterBadShapes.height, 400);
    EXPECT_EQ(ofkit::detail::requestedWindowShape().width, 320);
}

// The window manager is told that the size the program sets is the only one.
TEST_F(KitWindow, SizeHintsPinTheSizeTheProgramSets) {
    xharness::Client::SizeLimits atStart, afterShape;
    ASSERT_TRUE(run({
        once([&] { atStart = client.sizeLimits(window); }),
        once([] {
            ofSetWindowShape(320, 224);
            syncKitRequests();
        }),
        once([&] { afterShape = client.sizeLimits(window); }),
    }));

    EXPECT_TRUE(pinnedTo(atStart, 400, 400));
    EXPECT_TRUE(pinnedTo(afterShape, 320, 224));
}

// A window manager may give the window another size than asked for; asking again
// in every frame would fight it forever.
TEST_F(KitWindow, SizeGivenByTheWindowSystemIsNotAskedForAgain) {
    Display* manager = XOpenDisplay(xvfb->display().c_str());
    ASSERT_NE(manager, nullptr);
    xharness::Client::Size afterReport;
    const auto askAsTheProgramDoes = [] { ofSetWindowShape(320, 224); };
    const bool finished = run({
        once(askAsTheProgramDoes),
        [&] { return windowHasSize(320, 224); },
        once([&] {
            XResizeWindow(manager, window, 300, 200);
            XSync(manager, False);
        }),
        [&] {
            askAsTheProgramDoes();
            return record.reportedSize.width == 300 && record.reportedSize.height == 200;
        },
        once([&] {
            askAsTheProgramDoes();
            syncKitRequests();
            afterReport = client.windowSize(window);
        }),
    });
    XCloseDisplay(manager);

    ASSERT_TRUE(finished);
    EXPECT_EQ(afterReport.width, 300);
    EXPECT_EQ(afterReport.height, 200);
}

// Frames that draw the same are not drawn again; the window keeps showing them,
// gets them back when uncovered, and shows the next change.
TEST_F(KitWindow, RepeatedFramesStayOnScreenAndComeBackWhenUncovered) {
    int grey = 90;
    Display* other = XOpenDisplay(xvfb->display().c_str());
    ASSERT_NE(other, nullptr);
    Window cover = 0;
    const auto shows = [&](int red) { return [&, red] { return redAt(50, 50) == red; }; };
    const bool finished = run(
        {
            shows(90),
            once([&] {
                cover = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 200, 200, 0, 0, 0);
                XMapWindow(other, cover);
                XSync(other, False);
            }),
            shows(0), // the cover's black
            once([&] {
                XDestroyWindow(other, cover);
                XSync(other, False);
            }),
            shows(90),
            once([&] { grey = 150; }),
            shows(150),
        },
        [&] { ofBackground(grey, 255); });
    XCloseDisplay(other);

    EXPECT_TRUE(finished);
}

// At its own size on whole pixels a picture shows its pixels exactly; stretched, it
// is filtered, so a black and a white pixel become a ramp through the greys.
TEST_F(KitWindow, PictureIsExactAtItsOwnSizeAndFilteredWhenStretched) {
    const TempDir folder;
    const std::string pair = folder.file("black-white.png");
    writePicture(pair, 2, 1, 3, [](int x, int) -> std::array<unsigned char, 4> {
        const unsigned char level = x == 0 ? 0 : 255;
        return {level, level, level, 255};
    });
    ofImage picture;
    ASSERT_TRUE(picture.loadImage(pair));
    std::array<std::uint8_t, 2> ownSize{};
    std::array<std::uint8_t, 3> stretched{};
    const bool finished = run(
        {
            [&] { return redAt(300, 300) == 90; }, // a frame is on screen
            once([&] {
                ownSize = {redAt(10, 10), redAt(11, 10)};
                stretched = {redAt(50, 40), redAt(100, 40), redAt(150, 40)};
            }),
        },
        // The app holds the picture, so its texture goes before the window's context.
        [picture = std::move(picture)]() mutable {
            ofBackground(90, 255);
            picture.draw(10, 10);
            picture.draw(0, 30, 200, 20);
        });

    ASSERT_TRUE(finished);
    EXPECT_EQ(ownSize[0], 0);
    EXPECT_EQ(ownSize[1], 255);
    EXPECT_LT(stretched[0], stretched[1]);
    EXPECT_LT(stretched[1], stretched[2]);
    EXPECT_GT(stretched[1], 64);
    EXPECT_LT(stretched[1], 192);
}

TEST_F(KitWindow, ProtocolErrorIsLoggedAndTheLoopGoesOn) {
    testing::internal::CaptureStdout();
    const bool finished = run({
        once([] {
            Display* display = glfwGetX11Display();
            const Pixmap pixmap = XCreatePixmap(display, DefaultRootWindow(display), 1, 1, 24);
            XFreePixmap(display, pixmap);
            XFreePixmap(display, pixmap);
            XSync(display, False);
        }),
        once([] {}), // a frame after the error
    });
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(finished);
    EXPECT_NE(out.find("[warning] ofAppRunner: X error ignored: BadPixmap"), std::string::npos) << out;
}

int ownXErrorHandler(Display*, XErrorEvent*) { return 0; }

XErrorHandler currentXErrorHandler() {
    const XErrorHandler current = XSetErrorHandler(nullptr);
    XSetErrorHandler(current);
    return current;
}

// A second run in the same process works as the first, and each run gives the
// process its signal dispositions and its Xlib error handler back.
TEST_F(KitWindow, RunsAgainAndGivesBackTheSignalsAndTheXErrorHandler) {
    const std::array<int, 3> signals{SIGINT, SIGTERM, SIGPIPE};
    std::array<struct sigaction, 3> before{};
    for (size_t i = 0; i < signals.size(); ++i) {
        sigaction(signals[i], nullptr, &before[i]);
    }
    const XErrorHandler xlibDefault = XSetErrorHandler(ownXErrorHandler);
    for (int round = 1; round <= 2; ++round) {
        EXPECT_TRUE(run({once([] {})})) << "run " << round;
        for (size_t i = 0; i < signals.size(); ++i) {
            struct sigaction after {};
            sigaction(signals[i], nullptr, &after);
            EXPECT_EQ(after.sa_handler, before[i].sa_handler) << strsignal(signals[i]) << " after run " << round;
        }
        EXPECT_EQ(currentXErrorHandler(), &ownXErrorHandler) << "after run " << round;
    }
    XSetErrorHandler(xlibDefault);
}

// A reparenting window manager puts the program's window inside a frame of its own.
TEST_F(KitWindow, IsFoundInsideAWindowManagersFrame) {
    Display* manager = XOpenDisplay(xvfb->display().c_str());
    ASSERT_NE(manager, nullptr);
    Window found = 0;
    const bool finished = run({
        once([&] {
            const Window frame = XCreateSimpleWindow(manager, DefaultRootWindow(manager), 0, 0, 500, 500, 0, 0, 0);
            XReparentWindow(manager, window, frame, 10, 10);
            XMapWindow(manager, frame);
            XSync(manager, False);
        }),
        once([&] { found = client.findWindowByPid(getpid(), 5s); }),
    });
    XCloseDisplay(manager);

    ASSERT_TRUE(finished);
    EXPECT_EQ(found, window);
}

} // namespace
