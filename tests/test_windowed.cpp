// The real program under a private Xvfb, driven by our own X11 client: what the
// window shows, drops that arrive by XDND, and the ways the program ends.
// gtest comes before the X headers, whose macros (None, Bool) clash with it.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "ofImage.h"
#include "xharness.h"

#include <X11/keysym.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

const std::filesystem::path bundledExecutable = TESSELLA_EXECUTABLE;
const std::filesystem::path dataDir = TESSELLA_DATA_DIR;
constexpr std::array<std::uint8_t, 3> backgroundGrey{30, 30, 30};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// tessella started on a private display, with its output kept in files.
class Tessella {
public:
    Tessella(const xharness::Xvfb& xvfb, const TempDir& logs, const std::filesystem::path& executable,
             const std::string& workingDirectory = "")
        : stdoutPath(logs.file("stdout.txt")), stderrPath(logs.file("stderr.txt")),
          process({.argv = {executable.string()},
                   .environment = {"DISPLAY=" + xvfb.display()},
                   .workingDirectory = workingDirectory,
                   .stdoutPath = stdoutPath,
                   .stderrPath = stderrPath}),
          client(xvfb.display()), window(client.findWindowByPid(process.pid(), 10s)) {}

    // The first frames take a moment; until then the window is black.
    bool showsFirstFrame() {
        return window != 0 && eventually([&] {
                   const xharness::Image shot = client.grab(window);
                   return shot.at(shot.width - 1, shot.height - 1) == backgroundGrey;
               });
    }

    bool logged(const std::string& stream, const std::string& line) {
        return eventually([&] { return readFile(stream).find(line + "\n") != std::string::npos; });
    }

    const std::string stdoutPath, stderrPath;
    xharness::Process process;
    xharness::Client client;
    const Window window;
};

std::string loadErrorLine(const std::string& path) {
    return "[error  ] ofImage: loadImage(): couldn't load image from \"" + path + "\"";
}

// Grey 30 everywhere but the top-left corner, where the backdrop shows at its own size.
void expectStartScreen(const xharness::Image& shot) {
    ofImage backdrop;
    ASSERT_TRUE(backdrop.loadImage((dataDir / "norbPlatte.jpg").string()));
    const int backdropWidth = static_cast<int>(backdrop.getWidth());
    const int backdropHeight = static_cast<int>(backdrop.getHeight());
    ASSERT_EQ(backdrop.getNumChannels(), 3);
    ASSERT_EQ(shot.width, 400);
    ASSERT_EQ(shot.height, 400);
    int mismatches = 0;
    for (int y = 0; y < shot.height; ++y) {
        for (int x = 0; x < shot.width; ++x) {
            std::array<std::uint8_t, 3> expected = backgroundGrey;
            if (x < backdropWidth && y < backdropHeight) {
                const unsigned char* p = backdrop.getPixels() + 3 * (y * backdropWidth + x);
                expected = {p[0], p[1], p[2]};
            }
            mismatches += shot.at(x, y) != expected;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

class Windowed : public testing::Test {
protected:
    std::unique_ptr<xharness::Xvfb> xvfb = xharness::Xvfb::start();
    TempDir dir;
};

TEST_F(Windowed, FreshStartShowsTheBackdropOnGrey) {
    Tessella tessella(*xvfb, dir, bundledExecutable);
    ASSERT_TRUE(tessella.showsFirstFrame());
    expectStartScreen(tessella.client.grab(tessella.window));
}

TEST_F(Windowed, FindsItsPicturesFromAnyWorkingDirectory) {
    Tessella tessella(*xvfb, dir, bundledExecutable, "/");
    ASSERT_TRUE(tessella.showsFirstFrame());
    expectStartScreen(tessella.client.grab(tessella.window));
}

TEST_F(Windowed, StartsWithoutItsTilePictureAndSaysSo) {
    const std::filesystem::path contents = dir.path() / "tessella.app/Contents";
    std::filesystem::create_directories(contents / "MacOS");
    std::filesystem::create_directories(contents / "Resources/data");
    std::filesystem::copy_file(bundledExecutable, contents / "MacOS/tessella");
    std::filesystem::copy_file(dataDir / "norbPlatte.jpg", contents / "Resources/data/norbPlatte.jpg");

    Tessella tessella(*xvfb, dir, contents / "MacOS/tessella");
    ASSERT_TRUE(tessella.showsFirstFrame());
    EXPECT_TRUE(tessella.logged(tessella.stderrPath, loadErrorLine("../Resources/data/norbWhite_4.png")));
    expectStartScreen(tessella.client.grab(tessella.window));
}

TEST_F(Windowed, DropDeliversTheExactPath) {
    const std::filesystem::path folder = dir.path() / "a folder, #2";
    std::filesystem::create_directories(folder);
    const std::string notes = (folder / "notes ç 'q' \"x\" 100%#1 €.txt").string();
    writeTextFile(notes, "not a picture");

    Tessella tessella(*xvfb, dir, bundledExecutable);
    ASSERT_TRUE(tessella.showsFirstFrame());
    EXPECT_TRUE(tessella.client.drop(tessella.window, {notes}));
    EXPECT_TRUE(tessella.logged(tessella.stderrPath, loadErrorLine(notes)));
}

TEST_F(Windowed, SurvivesADragSourceThatVanishesMidDrop) {
    const std::string notes = dir.file("after.txt");
    writeTextFile(notes, "not a picture");

    Tessella tessella(*xvfb, dir, bundledExecutable);
    ASSERT_TRUE(tessella.showsFirstFrame());
    tessella.client.dropAndVanish(tessella.window);
    EXPECT_TRUE(tessella.client.drop(tessella.window, {notes}));
    EXPECT_TRUE(tessella.logged(tessella.stderrPath, loadErrorLine(notes)));
    EXPECT_TRUE(tessella.process.running());
}

struct Ending {
    std::string name;
    int signal;  // 0: the Escape key
};

class EndsCleanly : public Windowed, public testing::WithParamInterface<Ending> {};

TEST_P(EndsCleanly, WithStatusZero) {
    Tessella tessella(*xvfb, dir, bundledExecutable);
    ASSERT_TRUE(tessella.showsFirstFrame());
    if (GetParam().signal == 0) {
        tessella.client.pressKey(tessella.window, XK_Escape);
    } else {
        tessella.process.sendSignal(GetParam().signal);
    }
    const auto status = tessella.process.waitFor(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->succeeded()) << status->describe();
}

INSTANTIATE_TEST_SUITE_P(Endings, EndsCleanly,
                         testing::Values(Ending{"Escape", 0}, Ending{"SIGTERM", SIGTERM}, Ending{"SIGINT", SIGINT}),
                         [](const auto& info) { return info.param.name; });

} // namespace
