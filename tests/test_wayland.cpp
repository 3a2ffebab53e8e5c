// The real program as a Wayland client: weston, with its X11 backend on a private
// Xvfb, is the compositor, and xdotool moves the Xvfb's pointer and presses its keys,
// which weston takes as its seat's. What the compositor shows is read from the Xvfb's
// screen. Runs where GLFW can be a Wayland client (3.4 and later, built with Wayland).
#include "tessella_process.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <optional>

namespace {

using namespace std::chrono_literals;

const char* const socketName = "tessella-test";
constexpr std::array<std::uint8_t, 3> magenta{255, 0, 255}; // the drag source's colour
constexpr Rgb droppedColour{230, 120, 20};

bool glfwHasWayland() {
#ifdef GLFW_PLATFORM_WAYLAND
    return glfwPlatformSupported(GLFW_PLATFORM_WAYLAND) == GLFW_TRUE;
#else
    return false;
#endif
}

struct Box {
    int left, top, right, bottom; // inclusive
    int width() const { return right - left + 1; }
    int height() const { return bottom - top + 1; }
    int centreX() const { return (left + right) / 2; }
    int centreY() const { return (top + bottom) / 2; }
};

struct Point {
    int x, y;
};

// The box spanned by the rows and columns that hold at least 50 pixels of the colour:
// a window's area, apart from stray pixels of the colour elsewhere (the panel's text).
std::optional<Box> boxOf(const xharness::Image& shot, std::array<std::uint8_t, 3> colour) {
    constexpr int least = 50;
    std::vector<int> inRow(shot.height), inColumn(shot.width);
    for (int y = 0; y < shot.height; ++y) {
        for (int x = 0; x < shot.width; ++x) {
            if (shot.at(x, y) == colour) {
                ++inRow[y];
                ++inColumn[x];
            }
        }
    }
    auto full = [](int count) { return count >= least; };
    const auto top = std::find_if(inRow.begin(), inRow.end(), full);
    const auto left = std::find_if(inColumn.begin(), inColumn.end(), full);
    if (top == inRow.end() || left == inColumn.end()) {
        return std::nullopt;
    }
    const auto bottom = std::find_if(inRow.rbegin(), inRow.rend(), full);
    const auto right = std::find_if(inColumn.rbegin(), inColumn.rend(), full);
    return Box{static_cast<int>(left - inColumn.begin()), static_cast<int>(top - inRow.begin()),
               static_cast<int>(inColumn.rend() - right) - 1, static_cast<int>(inRow.rend() - bottom) - 1};
}

// The environment with the entries of the overrides' names replaced by the overrides.
std::vector<std::string> replacing(const std::vector<std::string>& environment,
                                   const std::vector<std::string>& overrides) {
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=') + 1); };
    std::vector<std::string> result = overrides;
    for (const std::string& entry : environment) {
        if (std::none_of(overrides.begin(), overrides.end(), [&](const std::string& o) { return nameOf(o) == nameOf(entry); })) {
            result.push_back(entry);
        }
    }
    return result;
}

Window rootWindow(const std::string& display) {
    Display* connection = XOpenDisplay(display.c_str());
    const Window root = DefaultRootWindow(connection);
    XCloseDisplay(connection);
    return root;
}

class WaylandSession : public testing::Test {
protected:
    // The output's size in its units, and its pixels per unit; its pixels fill as
    // much of the Xvfb's screen.
    virtual std::vector<std::string> outputOptions() const { return {"--width=1500", "--height=1100"}; }

    void SetUp() override {
        if (!glfwHasWayland()) {
            GTEST_SKIP() << "skipped: this GLFW cannot be a Wayland client (GLFW 3.4 and later can, as on Debian 13)";
        }
        xvfb = xharness::Xvfb::start();
        std::vector<std::string> arguments{"weston", "--backend=x11", "--renderer=pixman",
                                           "--socket=" + std::string(socketName), "--idle-time=0", "--no-config"};
        const std::vector<std::string> output = outputOptions();
        arguments.insert(arguments.end(), output.begin(), output.end());
        weston = std::make_unique<xharness::Process>(xharness::ProcessOptions{
            .argv = arguments,
            .environment = {"DISPLAY=" + xvfb->display(), "XDG_RUNTIME_DIR=" + runtime.path().string(),
                            "WAYLAND_DISPLAY="},
            .stdoutPath = logs.file("weston.txt"),
            .stderrPath = logs.file("weston.txt")});
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(runtime.path() / socketName); }, 60s))
            << readFile(logs.file("weston.txt"));
        screen = std::make_unique<xharness::Client>(xvfb->display());
        root = rootWindow(xvfb->display());
    }

    // A client of weston alone: no X display to fall back on.
    std::vector<std::string> waylandClientEnvironment() const {
        return {"DISPLAY=", "WAYLAND_DISPLAY=" + std::string(socketName), "XDG_RUNTIME_DIR=" + runtime.path().string()};
    }

    // The program's usual test environment, moved from the X server to weston.
    std::vector<std::string> programOnWayland() const {
        return replacing(programEnvironment(*xvfb), waylandClientEnvironment());
    }

    // The program, a client of weston alone, its output kept in the logs.
    xharness::ProcessOptions tessellaOnWayland() const {
        return {.argv = {bundledExecutable.string()},
                .environment = programOnWayland(),
                .stdoutPath = logs.file("stdout.txt"),
                .stderrPath = logs.file("stderr.txt")};
    }

    // A GTK window of weston's that drags the picture.
    xharness::ProcessOptions dragSource(const std::string& picture) const {
        std::vector<std::string> environment = waylandClientEnvironment();
        environment.push_back("GDK_BACKEND=wayland");
        return {.argv = {"python3", TESSELLA_DRAG_SOURCE, picture},
                .environment = environment,
                .stdoutPath = logs.file("source.txt"),
                .stderrPath = logs.file("source-errors.txt")};
    }

    void xdotool(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "xdotool");
        xharness::Process tool({.argv = arguments, .environment = {"DISPLAY=" + xvfb->display()}});
        const auto status = tool.waitFor(30s);
        EXPECT_TRUE(status && status->succeeded()) << "xdotool did not end well";
    }

    xharness::Image shot() { return screen->grab(root); }

    // Presses in the source, moves until its drag began (the n-th), then through the
    // points, a step at a time as a hand would, and releases at the last one.
    // A press that reached the source before it took the pointer begins no drag: the
    // gesture is then made again.
    void drag(const Box& source, const std::vector<Point>& points, int nth) {
        bool begun = false;
        for (int attempt = 0; attempt < 3 && !begun; ++attempt) {
            if (attempt > 0) {
                xdotool({"mouseup", "1"});
            }
            xdotool({"mousemove", std::to_string(source.centreX()), std::to_string(source.centreY()), "mousedown",
                     "1"});
            for (int step = 1; step <= 4; ++step) {
                xdotool({"mousemove", std::to_string(source.centreX() + 8 * step), std::to_string(source.centreY())});
            }
            begun = eventually([&] { return dragsBegun() >= nth; }, 20s);
        }
        EXPECT_TRUE(begun) << "the drag source began no drag";
        Point at{source.centreX() + 32, source.centreY()};
        for (const Point& to : points) {
            for (int step = 1; step <= 6; ++step) {
                xdotool({"mousemove", std::to_string(at.x + (to.x - at.x) * step / 6),
                         std::to_string(at.y + (to.y - at.y) * step / 6), "sleep", "0.05"});
            }
            at = to;
        }
        xdotool({"mousemove", std::to_string(at.x + 2), std::to_string(at.y), "sleep", "0.2", "mouseup", "1"});
    }

    int dragsBegun() const {
        const std::string said = readFile(logs.file("source.txt"));
        int count = 0;
        for (auto at = said.find("drag-begin"); at != std::string::npos; at = said.find("drag-begin", at + 1)) {
            ++count;
        }
        return count;
    }

    // Waits until the shot shows the colour in a box of at least the size (exactly
    // that size when asked), and gives the box.
    std::optional<Box> waitForBox(std::array<std::uint8_t, 3> colour, int width, int height, bool exactly) {
        std::optional<Box> box;
        const bool shown = eventually(
            [&] {
                box = boxOf(shot(), colour);
                return box && box->width() >= width && box->height() >= height &&
                       (!exactly || (box->width() == width && box->height() == height));
            },
            60s);
        return shown ? box : std::nullopt;
    }

    TempDir runtime, logs;
    std::unique_ptr<xharness::Xvfb> xvfb;
    std::unique_ptr<xharness::Process> weston;
    std::unique_ptr<xharness::Client> screen;
    Window root = 0;
};

// Without an X display tessella is a Wayland client: the start window is grey 30 with
// the backdrop in its top-left corner, a drag from a GTK window that passes over the
// title bar leaves it running (the drag is lost there), a drop straight onto the
// window shows its mosaic, nothing is logged as an error (no window icon is asked of
// Wayland), and Escape ends the program with status 0.
TEST_F(WaylandSession, WaylandClientSurvivesADragOverItsTitleBarShowsADropAndEndsOnEscape) {
    const std::string picture = logs.file("orange.png");
    writeSolidPicture(picture, 128, 96, droppedColour);

    xharness::Process tessella(tessellaOnWayland());
    const std::optional<Box> start = waitForBox(backgroundGrey, 400, 400, true);
    ASSERT_TRUE(start) << readFile(logs.file("stderr.txt")) << readFile(logs.file("weston.txt"));

    xharness::Process source(dragSource(picture));
    const std::optional<Box> from = waitForBox(magenta, 160, 160, false);
    ASSERT_TRUE(from) << readFile(logs.file("source-errors.txt"));
    const bool apart = from->right < start->left || from->left > start->right || from->bottom < start->top - 60 ||
                       from->top > start->bottom;
    ASSERT_TRUE(apart) << "weston placed the drag source over the window";

    // The title bar lies just above the window's content.
    const std::vector<Point> overTheTitleBar{{start->left + 20, start->top - 12}, {start->centreX(), start->top - 12},
                                             {start->right - 20, start->top - 12}, {start->centreX(), start->centreY()}};
    drag(*from, overTheTitleBar, 1);
    ASSERT_FALSE(tessella.waitFor(1s)) << readFile(logs.file("stderr.txt"));

    drag(*from, {{start->centreX(), start->centreY()}}, 2);
    const std::array<std::uint8_t, 3> orange{droppedColour.r, droppedColour.g, droppedColour.b};
    std::optional<Box> mosaic;
    EXPECT_TRUE(eventually(
        [&] {
            mosaic = boxOf(shot(), orange);
            return (mosaic && mosaic->width() >= 126 && mosaic->height() >= 94) || !tessella.running();
        },
        60s));
    ASSERT_TRUE(tessella.running()) << readFile(logs.file("stderr.txt"));
    ASSERT_TRUE(mosaic && mosaic->width() <= 128 && mosaic->height() <= 96);

    xdotool({"mousemove", std::to_string(mosaic->centreX()), std::to_string(mosaic->centreY()), "click", "1"});
    xdotool({"key", "Escape"});
    const auto status = tessella.waitFor(60s);
    ASSERT_TRUE(status.has_value()) << "tessella did not end on Escape";
    EXPECT_TRUE(status->succeeded()) << status->describe() << "\n" << readFile(logs.file("stderr.txt"));
    const std::string errors = readFile(logs.file("stderr.txt"));
    EXPECT_EQ(errors.find("[error"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("[fatal"), std::string::npos) << errors;
}

// An output of scale 2: each window unit is 2x2 of the output's pixels.
class WaylandOutputOfScaleTwo : public WaylandSession {
protected:
    std::vector<std::string> outputOptions() const override { return {"--width=750", "--height=550", "--scale=2"}; }
};

// The window's content is the start screen's and then the mosaic's size in the
// output's pixels, drawn one to one on them: the backdrop exactly as at its own size,
// and the grid lines one pixel wide, as the renderer draws them.
TEST_F(WaylandOutputOfScaleTwo, DrawsOneToOneOnTheOutputsPixels) {
    const std::string picture = logs.file("orange.png");
    writeSolidPicture(picture, 192, 128, droppedColour);
    xharness::Process tessella(tessellaOnWayland());
    const std::optional<Box> start = waitForBox(backgroundGrey, 400, 400, true);
    ASSERT_TRUE(start) << readFile(logs.file("stderr.txt")) << readFile(logs.file("weston.txt"));
    // The first frames weston shows may be a level off; the start screen then settles.
    int backdropMismatches = 0;
    const bool settled = eventually(
        [&] {
            const xharness::Image startShot = shot();
            backdropMismatches = 0;
            for (int y = 0; y < 400; ++y) {
                for (int x = 0; x < 400; ++x) {
                    backdropMismatches += startShot.at(start->left + x, start->top + y) != startScreenAt(x, y);
                }
            }
            return backdropMismatches == 0;
        },
        60s);
    EXPECT_TRUE(settled) << backdropMismatches << " pixels differ from the start screen";

    xharness::Process source(dragSource(picture));
    const std::optional<Box> from = waitForBox(magenta, 160, 160, false);
    ASSERT_TRUE(from) << readFile(logs.file("source-errors.txt"));
    drag(*from, {{start->centreX(), start->centreY()}}, 1);

    // The tiles' pixels lie between the grid lines: 31 of every 32 rows and columns.
    const std::array<std::uint8_t, 3> orange{droppedColour.r, droppedColour.g, droppedColour.b};
    const std::optional<Box> tiles = waitForBox(orange, 191, 127, true);
    ASSERT_TRUE(tiles) << readFile(logs.file("stderr.txt"));
    const xharness::Image mosaic = shot();
    const int left = tiles->left - 1, top = tiles->top - 1; // the window's corner, on a grid line
    for (int cell = 1; cell < 6; ++cell) {
        EXPECT_NE(mosaic.at(left + 32 * cell, top + 16), orange) << "no grid line at column " << 32 * cell;
        EXPECT_EQ(mosaic.at(left + 32 * cell + 1, top + 16), orange) << "a grid line wider than a pixel";
    }
}

// In a Wayland session with an X display (here a Wayland display that is not there,
// and the private Xvfb) the window opens on X11, and one notice line says so.
TEST(WaylandSessionWithAnXDisplay, OpensTheWindowOnX11AndSaysSo) {
    const auto xvfb = xharness::Xvfb::start();
    TempDir logs;
    xharness::Process tessella(
        {.argv = {bundledExecutable.string()},
         .environment = replacing(programEnvironment(*xvfb), {"WAYLAND_DISPLAY=tessella-test-absent"}),
         .stdoutPath = logs.file("stdout.txt"),
         .stderrPath = logs.file("stderr.txt")});
    xharness::Client client(xvfb->display());
    EXPECT_NE(client.findWindowByPid(tessella.pid(), 30s), 0u) << readFile(logs.file("stderr.txt"));
    const std::string said = readFile(logs.file("stdout.txt"));
    const std::string notice = "[notice ] ofAppRunner: Wayland session: the window opens on X11 through XWayland";
    EXPECT_NE(said.find(notice), std::string::npos) << said;
    EXPECT_EQ(said.find(notice), said.rfind(notice)) << said;
}

} // namespace
