// The project's own X11 test client: starts a private Xvfb and child processes,
// finds a program's window, reads its pixels, drops files on it by XDND and
// presses keys in it.
#pragma once

#include <X11/Xlib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace xharness {

struct ProcessOptions {
    std::vector<std::string> argv{}; // argv[0] without a '/' is looked up in PATH
    // "NAME=value" entries added to, or replacing those of, this process's environment.
    std::vector<std::string> environment{};
    std::string workingDirectory{}; // empty: this process's
    std::string stdoutPath{};       // created or truncated; empty: this process's stdout
    std::string stderrPath{};       // created or truncated; empty: this process's stderr
    int stderrDescriptor = -1;      // used as the child's stderr instead of a path
    // A descriptor the child keeps open under the same number (Xvfb's -displayfd).
    int inheritedDescriptor = -1;
    // The child starts with standard input, output and error closed (the paths above unused).
    bool standardStreamsClosed = false;
    // The child leads a process group of its own, with every process it starts.
    bool ownProcessGroup = false;
};

struct ExitStatus {
    int exitCode = -1; // -1 when ended by a signal
    int signal = 0;    // 0 when it exited
    bool succeeded() const { return signal == 0 && exitCode == 0; }
    std::string describe() const; // "exit code 3", "signal 11 (Segmentation fault)"
};

// A child process; killed (SIGKILL) and reaped on destruction if still running.
class Process {
public:
    // Throws std::system_error when the program cannot be started.
    explicit Process(const ProcessOptions& options);
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    pid_t pid() const { return pid_; }
    bool running();
    // The exit status, or nullopt if still running after the timeout.
    std::optional<ExitStatus> waitFor(std::chrono::milliseconds timeout);
    void sendSignal(int signal);
    // To the child's process group (ProcessOptions::ownProcessGroup).
    void sendSignalToGroup(int signal);

private:
    pid_t pid_ = -1;
    int pidDescriptor_ = -1;
    std::optional<ExitStatus> exitStatus_;
};

// A private Xvfb on a free display (24-bit TrueColor, no TCP), its screen 1600x1200
// unless told otherwise; terminated and waited for on destruction. Destroy the
// Clients and programs using it first: Xlib ends a process whose server goes away.
class Xvfb {
public:
    // Throws std::runtime_error, with the server's log, when it does not come up.
    static std::unique_ptr<Xvfb> start(int screenWidth = 1600, int screenHeight = 1200);
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    ~Xvfb();

    const std::string& display() const { return display_; } // ":N"

private:
    Xvfb(std::unique_ptr<Process> server, std::string logPath, std::string display);

    std::unique_ptr<Process> server_;
    std::string logPath_;
    std::string display_;
};

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb{}; // 3 bytes per pixel, rows top to bottom

    std::array<std::uint8_t, 3> at(int x, int y) const;
};

bool writePng(const Image& image, const std::string& path);

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba{}; // 4 bytes per pixel, rows top to bottom
};

// One connection to an X display. X errors (e.g. about a window that went away)
// are reported on stderr instead of ending the process; the calls below detect
// their own failures.
class Client {
public:
    // Throws std::runtime_error when the display cannot be opened.
    explicit Client(const std::string& display);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    // The mapped window whose _NET_WM_PID is pid, at any depth of the tree (a
    // window manager's frame may hold it); 0 on timeout.
    Window findWindowByPid(pid_t pid, std::chrono::milliseconds timeout);

    struct Size {
        int width = 0;
        int height = 0;
    };
    // Both throw std::runtime_error when the window does not exist.
    Size windowSize(Window window);
    // The smallest and largest sizes the window asks the window manager for
    // (WM_NORMAL_HINTS); nullopt where it sets none.
    struct SizeLimits {
        std::optional<Size> minimum;
        std::optional<Size> maximum;
    };
    SizeLimits sizeLimits(Window window);
    Image grab(Window window);
    // WM_CLASS as instance name and class name; empty when the window has none.
    std::pair<std::string, std::string> windowClass(Window window);
    // The first picture of _NET_WM_ICON as 8-bit RGBA; 0x0 when there is none.
    RgbaImage windowIcon(Window window);

    // A complete XDND drop of the paths (made absolute) as file URIs in the
    // window's centre; true when the target accepted and finished it. Waits up
    // to 10 s for each answer; reasons for false are written to stderr.
    bool drop(Window target, const std::vector<std::string>& paths);
    // When the last drop() sent XdndDrop and when its XdndFinished came; both unset
    // (the clock's epoch) where it did not get that far.
    struct DropTimes {
        std::chrono::steady_clock::time_point dropSent{};
        std::chrono::steady_clock::time_point finished{};
    };
    DropTimes lastDropTimes() const { return lastDrop_; }
    // Sends Enter, Position and Drop without waiting and destroys the source
    // window with them, as a crashing drag source would: the target's replies
    // go to a window that no longer exists and its request for the data finds
    // no owner. Follow with drop() to see that the target survived.
    void dropAndVanish(Window target);

    // KeyPress then KeyRelease sent to the window; throws std::invalid_argument
    // when the key has no keycode.
    void pressKey(Window target, KeySym key);

private:
    struct Atoms;

    Window findMappedWindowOf(Window parent, pid_t pid);

    Display* display_ = nullptr;
    std::unique_ptr<Atoms> atoms_;
    DropTimes lastDrop_{};
};

} // namespace xharness
