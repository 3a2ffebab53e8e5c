/*
 * Starts the tessella program on an X virtual framebuffer, drives it through the X client and its
 * process, and models its start screen for comparison. Tessella's constructor launches the process
 * with programEnvironment, then looks up its window by the new pid. That works because members
 * initialise in declaration order: log paths, then process, then client and window. startScreenAt
 * describes the start screen as the backdrop picture at the top left on backgroundGrey. The screen
 * checks compare grabs against it, usually polling through eventually.
 */
#include "tessella_process.h"

#include "ofImage.h"

#include <X11/keysym.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

const std::filesystem::path bundledExecutable = TESSELLA_EXECUTABLE;
const std::filesystem::path dataDir = TESSELLA_DATA_DIR;

// Inherited sanitizer options are kept and the extra settings appended after a ':'. When a
// variable is unset, its value simply starts with ':'.
std::vector<std::string> programEnvironment(const xharness::Xvfb& xvfb) {
    const char* inheritedAsanOptions = std::getenv("ASAN_OPTIONS");
    const char* inheritedLsanOptions = std::getenv("LSAN_OPTIONS");
    // No Wayland display: in a Wayland session the program would open its window there.
    return {"DISPLAY=" + xvfb.display(), "WAYLAND_DISPLAY=", std::string("LD_PRELOAD=") + TESSELLA_KEEP_GL_DRIVER,
            "ASAN_OPTIONS=" + std::string(inheritedAsanOptions ? inheritedAsanOptions : "") +
                ":verify_asan_link_order=0",
            "LSAN_OPTIONS=" + std::string(inheritedLsanOptions ? inheritedLsanOptions : "") +
                ":suppressions=" + TESSELLA_LEAK_SUPPRESSIONS + ":print_suppressions=0"};
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The condition runs at least once, and a true result returns without sleeping. After each
// failure, the deadline is checked before sleeping, so the last attempt can land up to one
// pollInterval past the deadline.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds pollInterval) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(pollInterval);
    }
    return true;
}

namespace {

ofImage& backdrop() {
    // The picture is loaded on first use only. If loading throws, the static stays uninitialised
    // and the next call tries again.
    static ofImage picture = [] {
        ofImage loaded;
        if (!loaded.loadImage((dataDir / "norbPlatte.jpg").string()) || loaded.getNumChannels() != 3) {
            throw std::runtime_error("cannot read the backdrop picture");
        }
        return loaded;
    }();
    return picture;
}

} // namespace

std::array<std::uint8_t, 3> startScreenAt(int x, int y) {
    const int width = static_cast<int>(backdrop().getWidth());
    // Pixels right of or below the backdrop are grey: with a backdrop 300 pixels wide, x=310 gives
    // backgroundGrey.
    if (x >= width || y >= static_cast<int>(backdrop().getHeight())) {
        return backgroundGrey;
    }
    const unsigned char* pixel = backdrop().getPixels() + 3 * (y * width + x);
    return {pixel[0], pixel[1], pixel[2]};
}

int startScreenMismatches(const xharness::Image& shot) {
    int mismatches = 0;
    for (int y = 0; y < shot.height; ++y) {
        for (int x = 0; x < shot.width; ++x) {
            mismatches += shot.at(x, y) != startScreenAt(x, y);
        }
    }
    return mismatches;
}

int wordPixelsUnderTheBackdrop(const xharness::Image& shot) {
    int letters = 0;
    for (int y = static_cast<int>(backdrop().getHeight()); y < shot.height; ++y) {
        for (int x = 0; x < shot.width; ++x) {
            // A pixel counts as letter when its green channel exceeds the grey's green by more
            // than 60.
            letters += shot.at(x, y)[1] > backgroundGrey[1] + 60;
        }
    }
    return letters;
}

bool isLoadFailureScreen(const xharness::Image& shot) {
    // A line of letters covers hundreds of pixels.
    constexpr int fewestLetterPixels = 200;
    // The start screen is 400 by 400. Every row the backdrop covers must match across the full
    // width, grey included, before the text below it is counted.
    if (shot.width != 400 || shot.height != 400) {
        return false;
    }
    for (int y = 0; y < static_cast<int>(backdrop().getHeight()); ++y) {
        for (int x = 0; x < shot.width; ++x) {
            if (shot.at(x, y) != startScreenAt(x, y)) {
                return false;
            }
        }
    }
    return wordPixelsUnderTheBackdrop(shot) >= fewestLetterPixels;
}

bool standardStreamsAreDevNull(pid_t pid) {
    const std::filesystem::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
    for (const char* stream : {"0", "1", "2"}) {
        std::error_code error;
        // On failure, read_symlink with an error code returns an empty path, so a vanished process
        // gives false.
        if (std::filesystem::read_symlink(descriptors / stream, error) != "/dev/null") {
            return false;
        }
    }
    return true;
}

std::string loadErrorLine(const std::string& path) {
    return "[error  ] ofImage: loadImage(): couldn't load image from \"" + path + "\"";
}

Tessella::Tessella(const xharness::Xvfb& xvfb, const TempDir& logs, const std::filesystem::path& executable,
                   const std::string& workingDirectory)
    : stdoutPath(logs.file("stdout.txt")), stderrPath(logs.file("stderr.txt")),
      process({.argv = {executable.string()},
               .environment = programEnvironment(xvfb),
               .workingDirectory = workingDirectory,
               .stdoutPath = stdoutPath,
               .stderrPath = stderrPath}),
      client(xvfb.display()), window(client.findWindowByPid(process.pid(), std::chrono::seconds(10))) {}

bool Tessella::showsFirstFrame() {
    return window != 0 && eventually([&] { return startScreenMismatches(client.grab(window)) == 0; });
}

// The whole stream is read again on each poll. Appending "\n" requires the text to end a line,
// though other text may come before it on that line.
bool Tessella::logged(const std::string& stream, const std::string& line) {
    return eventually([&] { return readFile(stream).find(line + "\n") != std::string::npos; });
}

const std::vector<Ending>& endings() {
    // Signal 0 stands for pressing Escape instead of sending a signal.
    static const std::vector<Ending> all{{"Escape", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
    return all;
}

void expectEndsWithStatusZero(Tessella& tessella, const Ending& ending, std::chrono::milliseconds timeout) {
    if (ending.signal == 0) {
        tessella.client.pressKey(tessella.window, XK_Escape);
    } else {
        tessella.process.sendSignal(ending.signal);
    }
    const auto status = tessella.process.waitFor(timeout);
    // ASSERT_TRUE returns only from this helper when the process does not end within the timeout.
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->succeeded()) << status->describe();
}
