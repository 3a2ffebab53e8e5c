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

// Runs a script of actions, one per frame, then ends the loop as a SIGTERM would;
// each frame draws what `drawing` draws.
class ScriptedApp : public ofBaseApp {
public:
    ScriptedApp(std::vector<std::function<void()>> frames, std::function<void()> drawing)
        : script(std::move(frames)), drawing(std::move(drawing)) {}

    void draw() override { drawing(); }

    void update() override {
        if (frame < script.size()) {
            script[frame++]();
        } else {
            std::raise(SIGTERM);
        }
    }

private:
    std::vector<std::function<void()>> script;
    std::function<void()> drawing;
    size_t frame = 0;
};

std::vector<std::function<void()>> repeat(size_t frames, const std::function<void()>& action) {
    return std::vector<std::function<void()>>(frames, action);
}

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
    void SetUp() override { setenv("DISPLAY", xvfb->display().c_str(), 1); }

    void run(
        std::vector<std::function<void()>> script, std::function<void()> drawing = [] {}) {
        ofSetupOpenGL(400, 400, OF_WINDOW);
        keepGlDriverLoaded();
        window = client.findWindowByPid(getpid(), 5s);
        ASSERT_NE(window, 0u);
        ofRunApp(std::make_unique<ScriptedApp>(std::move(script), std::move(drawing)));
    }

    std::uint8_t redAt(int x, int y) { return client.grab(window).at(x, y)[0]; }

    std::unique_ptr<xharness::Xvfb> xvfb = xharness::Xvfb::start();
    xharness::Client client{xvfb->display()};
    Window window = 0;
};

TEST_F(KitWindow, ShapeWithoutAreaLeavesTheWindowAsItIs) {
    xharness::Client::Size afterBadShapes, afterGoodShape;
    auto script = repeat(3, [] {});
    script.push_back([] {
        ofSetWindowShape(640, 0);
        ofSetWindowShape(0, 480);
        ofSetWindowShape(-32, 32);
    });
    for (auto& wait : repeat(10, [] {}))
        script.push_back(wait);
    script.push_back([&] { afterBadShapes = client.windowSize(window); });
    script.push_back([] { ofSetWindowShape(320, 224); });
    for (auto& wait : repeat(10, [] {}))
        script.push_back(wait);
    script.push_back([&] { afterGoodShape = client.windowSize(window); });

    run(std::move(script));

    EXPECT_EQ(afterBadShapes.width, 400);
    EXPECT_EQ(afterBadShapes.height, 400);
    EXPECT_EQ(afterGoodShape.width, 320);
    EXPECT_EQ(afterGoodShape.height, 224);
    EXPECT_EQ(ofkit::detail::requestedWindowShape().width, 320);
}

// Frames that draw the same are not drawn again; the window keeps showing them,
// gets them back when uncovered, and shows the next change.
TEST_F(KitWindow, RepeatedFramesStayOnScreenAndComeBackWhenUncovered) {
    int grey = 90;
    std::uint8_t beforeCover = 0, afterUncover = 0, afterChange = 0;
    Display* other = XOpenDisplay(xvfb->display().c_str());
    ASSERT_NE(other, nullptr);
    Window cover = 0;
    auto script = repeat(10, [] {});
    script.push_back([&] { beforeCover = redAt(50, 50); });
    script.push_back([&] {
        cover = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 200, 200, 0, 0, 0);
        XMapWindow(other, cover);
        XSync(other, False);
    });
    for (auto& wait : repeat(5, [] {}))
        script.push_back(wait);
    script.push_back([&] {
        XDestroyWindow(other, cover);
        XSync(other, False);
    });
    for (auto& wait : repeat(10, [] {}))
        script.push_back(wait);
    script.push_back([&] { afterUncover = redAt(50, 50); });
    script.push_back([&] { grey = 150; });
    for (auto& wait : repeat(5, [] {}))
        script.push_back(wait);
    script.push_back([&] { afterChange = redAt(50, 50); });

    run(std::move(script), [&] { ofBackground(grey, 255); });
    XCloseDisplay(other);

    EXPECT_EQ(beforeCover, 90);
    EXPECT_EQ(afterUncover, 90);
    EXPECT_EQ(afterChange, 150);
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
    auto script = repeat(5, [] {});
    script.push_back([&] {
        ownSize = {redAt(10, 10), redAt(11, 10)};
        stretched = {redAt(50, 40), redAt(100, 40), redAt(150, 40)};
    });

    // The app holds the picture, so its texture goes before the window's context.
    run(std::move(script), [picture = std::move(picture)]() mutable {
        picture.draw(10, 10);
        picture.draw(0, 30, 200, 20);
    });

    EXPECT_EQ(ownSize[0], 0);
    EXPECT_EQ(ownSize[1], 255);
    EXPECT_LT(stretched[0], stretched[1]);
    EXPECT_LT(stretched[1], stretched[2]);
    EXPECT_GT(stretched[1], 64);
    EXPECT_LT(stretched[1], 192);
}

TEST_F(KitWindow, ProtocolErrorIsLoggedAndTheLoopGoesOn) {
    bool framesAfterError = false;
    auto script = repeat(2, [] {});
    script.push_back([] {
        Display* display = glfwGetX11Display();
        const Pixmap pixmap = XCreatePixmap(display, DefaultRootWindow(display), 1, 1, 24);
        XFreePixmap(display, pixmap);
        XFreePixmap(display, pixmap);
        XSync(display, False);
    });
    for (auto& wait : repeat(3, [] {}))
        script.push_back(wait);
    script.push_back([&] { framesAfterError = true; });

    testing::internal::CaptureStdout();
    run(std::move(script));
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(framesAfterError);
    EXPECT_NE(out.find("[warning] ofAppRunner: X error ignored: BadPixmap"), std::string::npos) << out;
}

} // namespace
