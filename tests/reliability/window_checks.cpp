/*
 * Checks that the reliability tests run against the live program: each looks at its window through
 * the X client, its log streams or /proc. Most wrap a single snapshot test in eventually, so it is
 * retried until it holds or the timeout passes. LogSince records how long a stream was when it was
 * made, and lines() reads only what came after that. helperProcesses walks /proc. Where a child is
 * the fork server, it counts that child's own children in place of it.
 */
#include "window_checks.h"

#include "fixtures.h"

#include <X11/keysym.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The bytes are promoted to int, so each difference can be negative before abs. For example, seen
// {250,10,0} against {255,0,0} with tolerance 10 gives differences 5, 10 and 0, so the result is
// true.
bool near(std::array<std::uint8_t, 3> seen, Rgb expected, int tolerance) {
    return std::abs(seen[0] - expected.r) <= tolerance && std::abs(seen[1] - expected.g) <= tolerance &&
           std::abs(seen[2] - expected.b) <= tolerance;
}

} // namespace

// The size must match exactly: 3 columns and 2 rows need a window of 96 by 64. Only one pixel is
// sampled, at (16,16) in the top-left cell.
bool showsMosaicNow(Tessella& tessella, const Mosaic& mosaic) {
    const auto size = tessella.client.windowSize(tessella.window);
    return size.width == cellSide * mosaic.columns && size.height == cellSide * mosaic.rows &&
           near(tessella.client.grab(tessella.window).at(cellCentre, cellCentre), mosaic.colour, mosaic.tolerance);
}

bool showsMosaic(Tessella& tessella, const Mosaic& mosaic, std::chrono::milliseconds timeout) {
    return eventually([&] { return showsMosaicNow(tessella, mosaic); }, timeout);
}

// A grab of the wrong size fails this attempt at once, so a window still resizing is simply tried
// again. Every pixel must equal startScreenAt, which gives grey beyond the backdrop.
bool showsBackdropOnly(Tessella& tessella, xharness::Client::Size size) {
    return eventually([&] {
        const xharness::Image shot = tessella.client.grab(tessella.window);
        if (shot.width != size.width || shot.height != size.height) {
            return false;
        }
        for (int y = 0; y < shot.height; ++y) {
            for (int x = 0; x < shot.width; ++x) {
                if (shot.at(x, y) != startScreenAt(x, y)) {
                    return false;
                }
            }
        }
        return true;
    });
}

bool showsLoadFailure(Tessella& tessella) {
    return eventually([&] { return isLoadFailureScreen(tessella.client.grab(tessella.window)); });
}

// Because of &&, a failed drop returns false without waiting for the mosaic.
bool dropAndShow(Tessella& tessella, const std::vector<std::string>& paths, const Mosaic& mosaic) {
    return tessella.client.drop(tessella.window, paths) && showsMosaic(tessella, mosaic);
}

// The result is empty if the process has not ended within 30 seconds.
std::optional<xharness::ExitStatus> endWithEscape(Tessella& tessella) {
    tessella.client.pressKey(tessella.window, XK_Escape);
    return tessella.process.waitFor(30s);
}

// ASSERT_TRUE returns only from this helper. The test's error output is added to the failure
// message.
void expectEndsCleanly(Tessella& tessella) {
    const auto status = endWithEscape(tessella);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->succeeded()) << status->describe() << "; its error output:\n" << readFile(tessella.stderrPath);
}

// start is the stream's size in bytes when this object is made. The stream must not shrink, or
// substr in lines() throws std::out_of_range.
LogSince::LogSince(const std::string& streamPath) : path(streamPath), start(readFile(streamPath).size()) {}

std::vector<std::string> LogSince::lines() const {
    std::istringstream text(readFile(path).substr(start));
    std::vector<std::string> logged;
    for (std::string line; std::getline(text, line);) {
        if (line.starts_with("[")) {
            logged.push_back(line);
        }
    }
    return logged;
}

// A line such as "VmRSS:   12345 kB" is cut at its first digit, and stol stops at the space,
// giving 12345. If the process is gone, the file yields no lines and this throws.
long residentKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            return std::stol(line.substr(line.find_first_of("0123456789")));
        }
    }
    throw std::runtime_error("no resident size for process " + std::to_string(pid));
}

namespace {

std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // The last ')' is searched for because a process name may itself hold ')' or spaces.
        // Entries without a readable stat file are skipped.
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) {
            continue;
        }
        // After the name in parentheses: the state, then the parent's pid.
        std::istringstream fields(line.substr(line.rfind(')') + 1));
        std::string state;
        pid_t parent = 0;
        if (fields >> state >> parent && parent == pid) {
            children.push_back(std::stoi(entry.path().filename().string()));
        }
    }
    return children;
}

} // namespace

// For example, a fork server with three children plus one helper started fresh gives 4.
int helperProcesses(pid_t pid) {
    int helpers = 0;
    for (const pid_t child : childrenOf(pid)) {
        helpers += isForkServer(std::to_string(child)) ? static_cast<int>(childrenOf(child).size()) : 1;
    }
    return helpers;
}
