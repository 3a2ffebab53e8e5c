// tessella itself, started on a private Xvfb for windowed tests, with its output
// kept in files and our own X11 client to drive its window.
#pragma once

// gtest comes before the X headers, whose macros (None, Bool) clash with it.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "xharness.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// The bundle built next to the tests, and the project's picture folder.
extern const std::filesystem::path bundledExecutable;
extern const std::filesystem::path dataDir;

constexpr std::array<std::uint8_t, 3> backgroundGrey{30, 30, 30};

std::string readFile(const std::string& path);

// The program's environment in the tests: the private display, and the GL driver kept
// loaded until the program ends, so that the leak check of a sanitizer build can still
// see into it (Mesa unloads its driver when the display closes), with the leak
// check's suppressions of third-party caches (tests/lsan.supp).
std::vector<std::string> programEnvironment(const xharness::Xvfb& xvfb);

// Polls until the condition holds; false when the timeout passes first. A finer poll
// times more closely when it came to hold.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds pollInterval = std::chrono::milliseconds(20));

// What the start screen shows at (x, y): the backdrop, read from the project's data
// folder, at its own size in the top-left corner, grey elsewhere.
std::array<std::uint8_t, 3> startScreenAt(int x, int y);
// How many pixels of the shot differ from the start screen.
int startScreenMismatches(const xharness::Image& shot);

// What the window shows when the picture of a drop cannot be opened: the start
// screen's size, the backdrop as at start, and words in the grey under it.
bool isLoadFailureScreen(const xharness::Image& shot);
// Pixels under the backdrop much lighter than the grey: the words' letters.
int wordPixelsUnderTheBackdrop(const xharness::Image& shot);

// Whether the process's standard input, output and error are all /dev/null.
bool standardStreamsAreDevNull(pid_t pid);

// The line the program logs when a file cannot be decoded.
std::string loadErrorLine(const std::string& path);

// A way the program is asked to end.
struct Ending {
    std::string name;
    int signal; // 0: the Escape key
};
inline void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }
// Escape, SIGTERM and SIGINT.
const std::vector<Ending>& endings();

class Tessella;
// Asks the program to end that way; it must end with status 0 within the timeout.
void expectEndsWithStatusZero(Tessella& tessella, const Ending& ending, std::chrono::milliseconds timeout);

class Tessella {
public:
    Tessella(const xharness::Xvfb& xvfb, const TempDir& logs,
             const std::filesystem::path& executable = bundledExecutable, const std::string& workingDirectory = "");

    // The start screen, drawn whole: the first frame takes a moment, and until then
    // the window is plain grey.
    bool showsFirstFrame();
    // Whether the stream's file holds the line, waiting for it to come.
    bool logged(const std::string& stream, const std::string& line);

    const std::string stdoutPath, stderrPath;
    xharness::Process process;
    xharness::Client client;
    const Window window;
};
