/*
 * Runs programs under test on a private X server and drives them as an X client. Process wraps
 * posix_spawnp with a pidfd, so that waits can time out without busy polling. Xvfb::start launches
 * the server through Process, learns its display number over a pipe, and keeps the server's stderr
 * in a temporary log that is deleted on destruction. Client opens that display and finds a
 * program's viewable window by _NET_WM_PID. It reads the window's size, hints, class, icon and
 * pixels, and injects XDND file drops and synthetic key presses. Grabbed Images can be saved as
 * PNG through FreeImage.
 */
#include "xharness.h"

#include <FreeImage.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

// The calling process's environment, which childEnvironment copies into each child's environment.
extern char** environ;

namespace xharness {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous: a target answers from its event loop, and XdndFinished only after
// its drop callback has run (which may load a picture, under sanitizers).
constexpr auto kReplyTimeout = 10s;
// Bounds on how long Xvfb::start waits for a display number, and on how long a stopping server
// gets after SIGTERM.
constexpr auto kXvfbStartTimeout = 30s;
constexpr auto kXvfbStopTimeout = 10s;
// Highest XDND version offered; drop lowers it to the version the target advertises.
constexpr int kXdndVersion = 5;

// Owns one descriptor and closes it on reset or destruction, with a negative value meaning none;
// copying is deleted so the descriptor is closed only once.
class FileDescriptor {
public:
    explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }
    int get() const { return descriptor_; }
    // Storing -1 after close turns a later reset, or the destructor after a reset, into a no-op.
    void reset() {
        if (descriptor_ >= 0)
            close(descriptor_);
        descriptor_ = -1;
    }

private:
    int descriptor_;
};

// Wraps an errno-style code in the generic category, so what() carries both the given text and the
// system's description.
std::system_error systemError(int error, const std::string& what) {
    return std::system_error(error, std::generic_category(), what);
}

// The result holds every inherited NAME=value entry whose name no override sets, then the
// overrides in their given order. Names are compared up to the first '=', so the override
// "DISPLAY=:3" drops an inherited "DISPLAY=:0" but keeps "HOME=…".
std::vector<std::string> childEnvironment(const std::vector<std::string>& overrides) {
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string inherited = *entry;
        const bool overridden = std::any_of(overrides.begin(), overrides.end(),
                                            [&](const std::string& o) { return nameOf(o) == nameOf(inherited); });
        if (!overridden)
            environment.push_back(inherited);
    }
    environment.insert(environment.end(), overrides.begin(), overrides.end());
    return environment;
}

// Builds a null-terminated argv-style array pointing into the strings' own buffers. The strings
// must outlive the pointers and must not be resized meanwhile, which is why the parameter is
// non-const.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// A death by signal gives exitCode -1 plus the signal number; a normal exit gives the code and
// signal 0. A SIGKILLed child thus reads as {-1, 9}.
ExitStatus exitStatusOf(int waitStatus) {
    if (WIFSIGNALED(waitStatus))
        return ExitStatus{.exitCode = -1, .signal = WTERMSIG(waitStatus)};
    return ExitStatus{.exitCode = WEXITSTATUS(waitStatus), .signal = 0};
}

// Read in binary mode so the log comes back byte for byte.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

// Reads Xvfb's display number, written once it accepts connections; empty when
// it exits or stalls first.
std::string readDisplayNumber(int descriptor) {
    std::string number;
    const auto deadline = Clock::now() + kXvfbStartTimeout;
    while (Clock::now() < deadline) {
        pollfd readable{.fd = descriptor, .events = POLLIN, .revents = 0};
        // Rounding up means a remainder of 0.3 ms polls for 1 ms instead of 0, so the loop sleeps
        // rather than spins near the deadline.
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        // A poll timeout or error just loops; only the deadline ends the wait.
        if (poll(&readable, 1, static_cast<int>(remaining.count())) <= 0)
            continue;
        char buffer[16];
        const ssize_t count = read(descriptor, buffer, sizeof buffer);
        // A read interrupted by a signal is retried.
        if (count < 0 && errno == EINTR)
            continue;
        // Zero means every writer has closed, i.e. Xvfb exited; any other read error also gives
        // up.
        if (count <= 0)
            return {};
        // The number may arrive in pieces, so bytes accumulate until a newline; "1\n" yields "1".
        number.append(buffer, static_cast<std::size_t>(count));
        if (number.find('\n') != std::string::npos)
            return number.substr(0, number.find('\n'));
    }
    return {};
}

// Installed by Client as Xlib's error handler. Returning 0 after printing lets the program
// continue past a failed request instead of Xlib's default exit.
int reportXError(Display* display, XErrorEvent* error) {
    char text[256];
    XGetErrorText(display, error->error_code, text, sizeof text);
    std::fprintf(stderr, "xharness: X error ignored: %s (request %d, resource 0x%lx)\n", text, error->request_code,
                 error->resourceid);
    return 0;
}

void reportFailure(const std::string& message) { std::fprintf(stderr, "xharness: %s\n", message.c_str()); }

// Hex text for an XID in messages; pressKey also uses it for keysyms.
std::string hexId(Window window) {
    std::ostringstream text;
    text << "0x" << std::hex << window;
    return text.str();
}

// Lets unique_ptr release Xlib-allocated buffers with XFree.
struct XFreeDeleter {
    void operator()(void* data) const { XFree(data); }
};
template <typename T>
using XPointer = std::unique_ptr<T, XFreeDeleter>;

// A 32-bit property's first value, as Xlib hands it over (in a long).
std::optional<unsigned long> cardinalProperty(Display* display, Window window, Atom property, Atom type) {
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long items = 0;
    unsigned long bytesAfter = 0;
    unsigned char* data = nullptr;
    // Asks for one 32-bit unit without deleting; a missing property still returns Success, with
    // actualType None.
    if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actualType, &actualFormat, &items,
                           &bytesAfter, &data) != Success)
        return std::nullopt;
    // Taken into ownership before the checks, so the buffer is freed on every return path.
    const XPointer<unsigned char> owned(data);
    // Rejects an absent property and a wrong type or format, so callers get nullopt rather than
    // foreign data.
    if (actualType != type || actualFormat != 32 || items != 1)
        return std::nullopt;
    return *reinterpret_cast<const unsigned long*>(data);
}

// Each byte outside unreserved ASCII and '/' becomes '%' plus two uppercase hex digits from its
// high and low nibble. A space (0x20) becomes "%20", and UTF-8 'é' (0xC3 0xA9) becomes "%C3%A9".
std::string percentEncoded(const std::string& path) {
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    std::string encoded;
    for (const unsigned char c : path) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (unreserved) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += kHexDigits[c >> 4];
            encoded += kHexDigits[c & 0xF];
        }
    }
    return encoded;
}

std::string fileUriList(const std::vector<std::string>& paths) {
    std::string list;
    for (const std::string& path : paths)
        list += "file://" + percentEncoded(std::filesystem::absolute(path).string()) + "\r\n";
    return list;
}

// One colour channel of a TrueColor pixel, scaled to 8 bits.
class Channel {
public:
    // shift_ is the mask's lowest set bit and maximum_ the mask shifted down; for a 5-bit red mask
    // 0xF800 these are 11 and 31.
    explicit Channel(unsigned long mask)
        : mask_(mask), shift_(std::countr_zero(mask)), maximum_(mask >> std::countr_zero(mask)) {}
    // Isolates the channel, shifts it down, then multiplies before dividing to keep precision: a
    // 5-bit value of 31 gives 255, and 16 gives 16*255/31 = 131.
    std::uint8_t of(unsigned long pixel) const {
        return static_cast<std::uint8_t>(((pixel & mask_) >> shift_) * 255 / maximum_);
    }

private:
    unsigned long mask_;
    int shift_;
    unsigned long maximum_;
};

// Takes the next event, or returns false without consuming anything once the deadline passes.
// XPending flushes output and reads what has arrived; poll sleeps on the connection until more
// data comes.
bool nextEvent(Display* display, XEvent& event, Clock::time_point deadline) {
    while (XPending(display) == 0) {
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining <= 0ms)
            return false;
        pollfd readable{.fd = ConnectionNumber(display), .events = POLLIN, .revents = 0};
        // poll's result is not needed, since the loop re-checks XPending and the deadline.
        poll(&readable, 1, static_cast<int>(remaining.count()));
    }
    XNextEvent(display, &event);
    return true;
}

// An unmapped window owning the drag; destroying it ends the drag's ownership.
class SourceWindow {
public:
    // A 1x1 window that is never mapped. PropertyChangeMask lets serverTime see changes to the
    // window's own properties.
    explicit SourceWindow(Display* display)
        : display_(display), window_(XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0)) {
        XSelectInput(display_, window_, PropertyChangeMask);
    }
    SourceWindow(const SourceWindow&) = delete;
    SourceWindow& operator=(const SourceWindow&) = delete;
    // XSync makes the destruction reach the server before the caller goes on, so the window's
    // selection ownership is gone by then.
    ~SourceWindow() {
        XDestroyWindow(display_, window_);
        XSync(display_, False);
    }
    Window get() const { return window_; }

private:
    Display* display_;
    Window window_;
};

} // namespace

// Gives e.g. "exit code 0", or "signal 9" followed by strsignal's name for it in parentheses.
std::string ExitStatus::describe() const {
    if (signal != 0)
        return "signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
    return "exit code " + std::to_string(exitCode);
}

// Throws invalid_argument for an empty argv and system_error when spawning or pidfd_open fails.
// File actions run in the child in the order they are added.
Process::Process(const ProcessOptions& options) {
    if (options.argv.empty())
        throw std::invalid_argument("Process: no program given");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output files first, so that relative paths are taken from our directory.
    if (!options.stdoutPath.empty())
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdoutPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // When both a stderr path and a stderr descriptor are given, the later dup2 replaces the
    // opened file, so the descriptor wins.
    if (!options.stderrPath.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderrPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (options.stderrDescriptor >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.stderrDescriptor, STDERR_FILENO);
    // Duplicating onto itself clears close-on-exec.
    if (options.inheritedDescriptor >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.inheritedDescriptor, options.inheritedDescriptor);
    // addchdir_np is a glibc extension; because it is queued after the opens, it does not affect
    // their paths.
    if (!options.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    // Queued last, so closing the three standard streams also undoes any redirection above.
    if (options.standardStreamsClosed) {
        for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            posix_spawn_file_actions_addclose(&actions, stream);
    }

    // The child starts with no blocked or ignored signals, whatever ours are.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // pgroup 0 makes the child the leader of a new group whose id is its pid, which
    // sendSignalToGroup relies on.
    if (options.ownProcessGroup) {
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);

    // Copied because cStrings needs mutable strings. The temporary pointer arrays below live until
    // the end of the full expression, which covers the spawn call.
    std::vector<std::string> arguments = options.argv;
    std::vector<std::string> environment = childEnvironment(options.environment);
    // posix_spawnp searches PATH for arguments[0] and returns an error number instead of setting
    // errno.
    const int error = posix_spawnp(&pid_, arguments[0].c_str(), &actions, &attributes, cStrings(arguments).data(),
                                   cStrings(environment).data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw systemError(error, "cannot start " + options.argv[0]);

    // By syscall: glibc 2.36 declares pidfd_open without C linkage for C++.
    pidDescriptor_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    // Without a pidfd the child is killed and reaped before throwing, so none is left behind.
    // errno is saved first because kill and waitpid may overwrite it.
    if (pidDescriptor_ < 0) {
        const int openError = errno;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        throw systemError(openError, "pidfd_open for " + options.argv[0]);
    }
}

// A child still running is SIGKILLed and reaped, with waitpid retried on EINTR; one already reaped
// is left alone.
Process::~Process() {
    if (running()) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    close(pidDescriptor_);
}

// Reaps with WNOHANG and records the status. After that, waitpid is never called again and the
// answer stays false, so a reused pid is never touched.
bool Process::running() {
    if (exitStatus_)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_)
        exitStatus_ = exitStatusOf(status);
    return !exitStatus_;
}

// The pidfd turns readable when the child exits, waking poll so running() can reap it. Returns
// nullopt if the deadline passes first; a zero timeout checks once.
std::optional<ExitStatus> Process::waitFor(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (running()) {
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining <= 0ms)
            return std::nullopt;
        pollfd ended{.fd = pidDescriptor_, .events = POLLIN, .revents = 0};
        poll(&ended, 1, static_cast<int>(remaining.count()));
    }
    return exitStatus_;
}

void Process::sendSignal(int signal) {
    // Once reaped, the pid may belong to someone else.
    if (running())
        kill(pid_, signal);
}

// A negative pid addresses the process group with id pid_, which exists only when ownProcessGroup
// was set.
void Process::sendSignalToGroup(int signal) {
    if (running())
        kill(-pid_, signal);
}

// mkstemp only reserves a unique log name. The descriptor is closed at once, and the child reopens
// the path as stderr with truncation.
std::unique_ptr<Xvfb> Xvfb::start(int screenWidth, int screenHeight) {
    std::string logPath = (std::filesystem::temp_directory_path() / "xharness-xvfb-XXXXXX").string();
    const int logDescriptor = mkstemp(logPath.data());
    if (logDescriptor < 0)
        throw systemError(errno, "cannot create a log file for Xvfb");
    close(logDescriptor);

    int pipeEnds[2];
    // O_CLOEXEC keeps both ends out of the child; only the writing end is re-enabled there through
    // inheritedDescriptor. With -displayfd, Xvfb picks a free display and writes its number to
    // that descriptor.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0)
        throw systemError(errno, "pipe for Xvfb");
    // Both ends close on every exit path, including the throws below.
    FileDescriptor displayReader(pipeEnds[0]);
    FileDescriptor displayWriter(pipeEnds[1]);

    std::unique_ptr<Process> server;
    try {
        server = std::make_unique<Process>(
            ProcessOptions{.argv = {"Xvfb", "-displayfd", std::to_string(displayWriter.get()), "-screen", "0",
                                    std::to_string(screenWidth) + "x" + std::to_string(screenHeight) + "x24",
                                    "-nolisten", "tcp", "-noreset"},
                           .stdoutPath = "/dev/null",
                           .stderrPath = logPath,
                           .inheritedDescriptor = displayWriter.get()});
    } catch (...) {
        // Removes the log if spawning throws, then rethrows the same exception.
        std::filesystem::remove(logPath);
        throw;
    }
    // Only Xvfb holds the writing end now, so its exit shows as end of file.
    displayWriter.reset();

    const std::string number = readDisplayNumber(displayReader.get());
    // Only an all-digit number is accepted; "1" becomes the display ":1".
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        // A server that never reported is stopped and its log read before deletion, so the
        // exception carries both its status and its output.
        server->sendSignal(SIGTERM);
        const auto status = server->waitFor(kXvfbStopTimeout);
        const std::string log = readFile(logPath);
        std::filesystem::remove(logPath);
        throw std::runtime_error("Xvfb did not report a display (" +
                                 (status ? status->describe() : std::string("still running")) + "); its log:\n" + log);
    }
    return std::unique_ptr<Xvfb>(new Xvfb(std::move(server), std::move(logPath), ":" + number));
}

Xvfb::Xvfb(std::unique_ptr<Process> server, std::string logPath, std::string display)
    : server_(std::move(server)), logPath_(std::move(logPath)), display_(std::move(display)) {}

// Waits at most kXvfbStopTimeout after SIGTERM.
Xvfb::~Xvfb() {
    // SIGTERM lets it remove its socket and lock file.
    server_->sendSignal(SIGTERM);
    server_->waitFor(kXvfbStopTimeout);
    // Destroying the Process SIGKILLs a server still running after that wait.
    server_.reset();
    std::error_code ignored;
    // Errors are ignored, so a missing log does not make the destructor throw.
    std::filesystem::remove(logPath_, ignored);
}

// rgb is row-major with 3 bytes per pixel and no padding. In a 4-wide image, (2, 1) starts at (1*4
// + 2)*3 = 18. Coordinates outside the image throw out_of_range.
std::array<std::uint8_t, 3> Image::at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height)
        throw std::out_of_range("pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") outside " +
                                std::to_string(width) + "x" + std::to_string(height));
    const std::size_t offset = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x) * 3;
    return {rgb[offset], rgb[offset + 1], rgb[offset + 2]};
}

// Returns false for a non-positive size, an rgb buffer of the wrong length, or a failed allocation
// or save.
bool writePng(const Image& image, const std::string& path) {
    if (image.width <= 0 || image.height <= 0 ||
        image.rgb.size() != static_cast<std::size_t>(image.width) * image.height * 3)
        return false;
    FIBITMAP* bitmap = FreeImage_Allocate(image.width, image.height, 24);
    if (bitmap == nullptr)
        return false;
    for (int y = 0; y < image.height; ++y) {
        // FreeImage keeps rows bottom to top.
        BYTE* row = FreeImage_GetScanLine(bitmap, image.height - 1 - y);
        for (int x = 0; x < image.width; ++x) {
            const auto [red, green, blue] = image.at(x, y);
            // FI_RGBA_* give each channel's byte position in FreeImage's pixel layout, which need
            // not be RGB order.
            row[x * 3 + FI_RGBA_RED] = red;
            row[x * 3 + FI_RGBA_GREEN] = green;
            row[x * 3 + FI_RGBA_BLUE] = blue;
        }
    }
    const bool saved = FreeImage_Save(FIF_PNG, bitmap, path.c_str(), PNG_DEFAULT) != 0;
    FreeImage_Unload(bitmap);
    return saved;
}

// Fields are filled in the order of the name array in Client's constructor, so reordering either
// one mismatches the atoms.
struct Client::Atoms {
    Atom xdndAware, xdndSelection, xdndEnter, xdndPosition, xdndStatus, xdndLeave, xdndDrop, xdndFinished,
        xdndActionCopy, uriList, netWmPid, timestamp;
};

Client::Client(const std::string& display) {
    // Set before connecting, so errors from the first requests go through the same handler.
    XSetErrorHandler(reportXError);
    display_ = XOpenDisplay(display.c_str());
    if (display_ == nullptr)
        throw std::runtime_error("cannot open X display \"" + display + "\"");

    const char* names[] = {"XdndAware",      "XdndSelection", "XdndEnter",   "XdndPosition",
                           "XdndStatus",     "XdndLeave",     "XdndDrop",    "XdndFinished",
                           "XdndActionCopy", "text/uri-list", "_NET_WM_PID", "XHARNESS_TIMESTAMP"};
    Atom atoms[std::size(names)];
    // One round trip for all names; passing False creates any atom that does not exist yet.
    XInternAtoms(display_, const_cast<char**>(names), static_cast<int>(std::size(names)), False, atoms);
    atoms_ = std::make_unique<Atoms>(Atoms{atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5], atoms[6],
                                           atoms[7], atoms[8], atoms[9], atoms[10], atoms[11]});
}

Client::~Client() { XCloseDisplay(display_); }

// Depth first from the root: under a reparenting window manager the program's
// window is a child of the manager's frame, not of the root.
Window Client::findMappedWindowOf(Window parent, pid_t pid) {
    Window root = None;
    Window grandparent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    // A window that cannot be queried ends this branch with None.
    if (!XQueryTree(display_, parent, &root, &grandparent, &children, &count))
        return None;
    const XPointer<Window> ownedChildren(children);
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        // Windows that are not viewable are skipped together with their whole subtree.
        if (!XGetWindowAttributes(display_, children[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        // A missing or malformed _NET_WM_PID is nullopt and compares unequal to every pid.
        if (cardinalProperty(display_, children[i], atoms_->netWmPid, XA_CARDINAL) == static_cast<unsigned long>(pid))
            return children[i];
        if (const Window inside = findMappedWindowOf(children[i], pid); inside != None)
            return inside;
    }
    return None;
}

// Searches, then sleeps at most 20 ms and retries until the deadline. A zero timeout still
// searches once, and a search is always made before giving up.
Window Client::findWindowByPid(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        if (const Window window = findMappedWindowOf(DefaultRootWindow(display_), pid); window != None)
            return window;
        if (Clock::now() >= deadline)
            return None;
        std::this_thread::sleep_for(std::min<Clock::duration>(20ms, deadline - Clock::now()));
    }
}

// Throws if the window no longer exists.
Client::Size Client::windowSize(Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, window, &attributes))
        throw std::runtime_error("no window " + hexId(window));
    return {attributes.width, attributes.height};
}

// Empty limits when WM_NORMAL_HINTS is absent; only the minimum and maximum the hints flag as
// present are filled.
Client::SizeLimits Client::sizeLimits(Window window) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(display_, window, &hints, &supplied))
        return {};
    SizeLimits limits;
    if (hints.flags & PMinSize)
        limits.minimum = Size{hints.min_width, hints.min_height};
    if (hints.flags & PMaxSize)
        limits.maximum = Size{hints.max_width, hints.max_height};
    return limits;
}

Image Client::grab(Window window) {
    XWindowAttributes attributes;
    XImage* pixels = nullptr;
    // A window that shrinks between reading its size and its pixels refuses the read
    // (BadMatch): its new size is read again. It resizes once after a drop, not for ever.
    for (int attempt = 0; attempt < 3 && pixels == nullptr; ++attempt) {
        if (!XGetWindowAttributes(display_, window, &attributes))
            throw std::runtime_error("no window " + hexId(window));
        // Channel works from the visual's colour masks, which only a TrueColor visual supplies.
        if (attributes.visual->c_class != TrueColor)
            throw std::runtime_error("window " + hexId(window) + " does not have a TrueColor visual");
        pixels = XGetImage(display_, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    }
    if (pixels == nullptr)
        throw std::runtime_error("cannot read the pixels of window " + hexId(window));

    const Channel red(attributes.visual->red_mask);
    const Channel green(attributes.visual->green_mask);
    const Channel blue(attributes.visual->blue_mask);
    // The size comes from the last attribute read, which is the one the XImage was taken with.
    Image image{.width = attributes.width, .height = attributes.height};
    image.rgb.reserve(static_cast<std::size_t>(image.width) * image.height * 3);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            // XGetPixel accounts for the image's depth and byte order.
            const unsigned long pixel = XGetPixel(pixels, x, y);
            image.rgb.push_back(red.of(pixel));
            image.rgb.push_back(green.of(pixel));
            image.rgb.push_back(blue.of(pixel));
        }
    }
    XDestroyImage(pixels);
    return image;
}

// Reads WM_CLASS as an (instance, class) pair; an empty pair if absent, and an empty string for
// any null member.
std::pair<std::string, std::string> Client::windowClass(Window window) {
    XClassHint hint{};
    if (!XGetClassHint(display_, window, &hint))
        return {};
    std::pair<std::string, std::string> names{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
    XFree(hint.res_name);
    XFree(hint.res_class);
    return names;
}

// Returns an empty RgbaImage when _NET_WM_ICON is absent or malformed; otherwise it decodes the
// first width-height-pixels block.
RgbaImage Client::windowIcon(Window window) {
    const Atom netWmIcon = XInternAtom(display_, "_NET_WM_ICON", False);
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long items = 0;
    unsigned long bytesAfter = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, netWmIcon, 0, LONG_MAX, False, XA_CARDINAL, &actualType, &actualFormat,
                           &items, &bytesAfter, &data) != Success)
        return {};
    const XPointer<unsigned char> owned(data);
    // Xlib hands 32-bit items over as longs: width, height, then ARGB pixels.
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    // Needs width*height pixels after the two header values; a 16x16 icon needs at least 258
    // items.
    if (actualType != XA_CARDINAL || actualFormat != 32 || items < 2 ||
        items - 2 < static_cast<unsigned long>(values[0]) * values[1])
        return {};
    RgbaImage icon{.width = static_cast<int>(values[0]), .height = static_cast<int>(values[1])};
    for (unsigned long i = 0; i < values[0] * values[1]; ++i) {
        const unsigned long argb = values[2 + i];
        // The shift order turns ARGB into R, G, B, A bytes: 0xFF112233 gives 11 22 33 FF.
        for (const int shift : {16, 8, 0, 24})
            icon.rgba.push_back(static_cast<std::uint8_t>(argb >> shift));
    }
    return icon;
}

namespace {

// Sends a format-32 message with five longs. With an empty event mask the event goes to the client
// that created the target window.
void sendClientMessage(Display* display, Window target, Atom type, const std::array<long, 5>& values) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    std::copy(values.begin(), values.end(), event.xclient.data.l);
    XSendEvent(display, target, False, NoEventMask, &event);
}

// XDND messages carry the sender's window in l[0], so messages about other drags are ignored.
bool isClientMessage(const XEvent& event, Atom type, Window from) {
    return event.type == ClientMessage && event.xclient.message_type == type &&
           static_cast<Window>(event.xclient.data.l[0]) == from;
}

// A server timestamp, from a zero-length append to a property of our own window.
Time serverTime(Display* display, Window window, Atom property) {
    // Appending zero bytes leaves the value unchanged but still produces a PropertyNotify stamped
    // with the server time.
    XChangeProperty(display, window, property, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event;
    // Blocks with no timeout until that event arrives; other events stay queued.
    XWindowEvent(display, window, PropertyChangeMask, &event);
    return event.xproperty.time;
}

// The window's centre in root coordinates, as XdndPosition carries it.
std::optional<long> packedRootCentre(Display* display, Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes))
        return std::nullopt;
    int rootX = 0;
    int rootY = 0;
    Window child = None;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), attributes.width / 2, attributes.height / 2,
                          &rootX, &rootY, &child);
    // Packs x into the high 16 bits and y into the low; a centre at (100, 50) gives 0x00640032.
    return (long{rootX} << 16) | rootY;
}

} // namespace

// Returns true only when the target finishes the drop with acceptance. Every failure is reported
// on stderr and returns false.
bool Client::drop(Window target, const std::vector<std::string>& paths) {
    // Cleared first, so the drop timings describe only this call.
    lastDrop_ = {};
    const std::string uriList = fileUriList(paths);
    // XdndAware is an atom-typed property holding the target's protocol version.
    const auto targetVersion = cardinalProperty(display_, target, atoms_->xdndAware, XA_ATOM);
    if (!targetVersion) {
        reportFailure("drop: window " + hexId(target) + " does not exist or is not XdndAware");
        return false;
    }
    const auto position = packedRootCentre(display_, target);
    if (!position) {
        reportFailure("drop: no window " + hexId(target));
        return false;
    }

    const SourceWindow source(display_);
    const Time time = serverTime(display_, source.get(), atoms_->timestamp);
    // XSetSelectionOwner can be refused without an error, so ownership is read back.
    XSetSelectionOwner(display_, atoms_->xdndSelection, source.get(), time);
    if (XGetSelectionOwner(display_, atoms_->xdndSelection) != source.get()) {
        reportFailure("drop: could not own XdndSelection");
        return false;
    }
    // A target advertising version 4 is spoken to in version 4.
    const long version = std::min<long>(kXdndVersion, static_cast<long>(*targetVersion));
    const long from = static_cast<long>(source.get());
    // The version goes in bits 24-31 of l[1]; bit 0 clear says the types are in l[2..4], here only
    // text/uri-list.
    sendClientMessage(display_, target, atoms_->xdndEnter,
                      {from, version << 24, static_cast<long>(atoms_->uriList), None, None});
    // l[2] is the pointer position, l[3] the timestamp and l[4] the requested action.
    sendClientMessage(display_, target, atoms_->xdndPosition,
                      {from, 0, *position, static_cast<long>(time), static_cast<long>(atoms_->xdndActionCopy)});
    XFlush(display_);

    XEvent event;
    auto deadline = Clock::now() + kReplyTimeout;
    // Unrelated events are discarded until this target's XdndStatus arrives.
    do {
        if (!nextEvent(display_, event, deadline)) {
            reportFailure("drop: no XdndStatus from window " + hexId(target));
            sendClientMessage(display_, target, atoms_->xdndLeave, {from, 0, 0, 0, 0});
            return false;
        }
    } while (!isClientMessage(event, atoms_->xdndStatus, target));
    // Bit 0 of l[1] in XdndStatus says the target will accept the drop.
    if ((event.xclient.data.l[1] & 1) == 0) {
        reportFailure("drop: window " + hexId(target) + " refused text/uri-list");
        sendClientMessage(display_, target, atoms_->xdndLeave, {from, 0, 0, 0, 0});
        return false;
    }

    sendClientMessage(display_, target, atoms_->xdndDrop, {from, 0, static_cast<long>(time), 0, 0});
    XFlush(display_);
    lastDrop_.dropSent = Clock::now();
    deadline = Clock::now() + kReplyTimeout;
    // One deadline covers all selection requests and the wait for XdndFinished.
    while (nextEvent(display_, event, deadline)) {
        if (event.type == SelectionRequest) {
            const XSelectionRequestEvent& request = event.xselectionrequest;
            XEvent reply{};
            reply.xselection.type = SelectionNotify;
            reply.xselection.requestor = request.requestor;
            reply.xselection.selection = request.selection;
            reply.xselection.target = request.target;
            reply.xselection.time = request.time;
            reply.xselection.property = None;
            // Only a text/uri-list request for XdndSelection is served; any other is refused with
            // property None.
            if (request.selection == atoms_->xdndSelection && request.target == atoms_->uriList) {
                // Obsolete requestors name no property and mean the target.
                const Atom property = request.property != None ? request.property : request.target;
                // The list is written as 8-bit data of the requested type, and the reply names the
                // property that holds it.
                XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(uriList.data()),
                                static_cast<int>(uriList.size()));
                reply.xselection.property = property;
            }
            XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
            XFlush(display_);
        } else if (isClientMessage(event, atoms_->xdndFinished, target)) {
            lastDrop_.finished = Clock::now();
            // Accepted is bit 0 of l[1]; GLFW puts the byte count it read there instead.
            if (event.xclient.data.l[1] != 0)
                return true;
            reportFailure("drop: window " + hexId(target) + " finished without accepting");
            return false;
        }
    }
    reportFailure("drop: no XdndFinished from window " + hexId(target));
    return false;
}

// Makes no checks and waits for no reply. Enter, position and drop go out at once with the full
// XDND version, and a missing target gives position 0. When the function returns, the source
// window is destroyed, which leaves XdndSelection without an owner.
void Client::dropAndVanish(Window target) {
    const long position = packedRootCentre(display_, target).value_or(0);
    const SourceWindow source(display_);
    const Time time = serverTime(display_, source.get(), atoms_->timestamp);
    XSetSelectionOwner(display_, atoms_->xdndSelection, source.get(), time);
    const long from = static_cast<long>(source.get());
    // Held back until the source is destroyed, so they all reach the server together.
    sendClientMessage(display_, target, atoms_->xdndEnter,
                      {from, long{kXdndVersion} << 24, static_cast<long>(atoms_->uriList), None, None});
    sendClientMessage(display_, target, atoms_->xdndPosition,
                      {from, 0, position, static_cast<long>(time), static_cast<long>(atoms_->xdndActionCopy)});
    sendClientMessage(display_, target, atoms_->xdndDrop, {from, 0, static_cast<long>(time), 0, 0});
}

// Throws invalid_argument when no keycode maps to the keysym. The same event is sent twice, as a
// press and then a release with no modifier state. XSync waits until the server has processed
// both.
void Client::pressKey(Window target, KeySym key) {
    const KeyCode keycode = XKeysymToKeycode(display_, key);
    if (keycode == 0)
        throw std::invalid_argument("no keycode for keysym " + hexId(key));
    XEvent event{};
    event.xkey.window = target;
    event.xkey.root = DefaultRootWindow(display_);
    // CurrentTime (0): GLFW drops a press whose time equals that key's previous press.
    event.xkey.time = CurrentTime;
    event.xkey.keycode = keycode;
    event.xkey.same_screen = True;
    event.xkey.type = KeyPress;
    XSendEvent(display_, target, False, KeyPressMask, &event);
    event.xkey.type = KeyRelease;
    XSendEvent(display_, target, False, KeyReleaseMask, &event);
    XSync(display_, False);
}

} // namespace xharness
