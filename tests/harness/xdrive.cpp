// xdrive: drives a program's window on $DISPLAY from scripts and by hand.
#include "xharness.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

// Exit statuses as the usage text states them: 0 done, 1 failed, 2 usage.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr const char* kUsageText =
    "usage: xdrive COMMAND ...   (on the display named by $DISPLAY)\n"
    "  find <pid> [timeout_ms]   print the id of the process's mapped window (waits, default 5000 ms)\n"
    "  size <window>             print the window's size as WxH\n"
    "  shot <window> <out.png>   save the window's pixels as a PNG\n"
    "  drop <window> <path>...   drop the files on the window by XDND; fails unless accepted\n"
    "  key <window> <keysym>     press and release a key (X keysym name: Escape, Return, space, a)\n"
    "Windows are given in decimal or as 0x hex. Exit status: 0 done, 1 failed, 2 usage.\n";

// Base 0 lets strtoul take decimal and 0x hex (and leading-0 octal), so "0x1a00003" gives
// 27262979. A leading '-' is refused because strtoul would wrap it to a huge unsigned value. errno
// catches overflow, and the end check refuses trailing characters such as "12ab".
std::optional<unsigned long> parseNumber(const std::string& text) {
    if (text.empty() || text[0] == '-')
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0')
        return std::nullopt;
    return value;
}

// Keysym names are case-sensitive ("Escape"); accept "escape" too.
KeySym keysymNamed(std::string name) {
    // Only a lowercase first letter is retried, capitalised: "escape" fails, then "Escape" is
    // found. Names that resolve as given, such as "a", are never changed.
    KeySym key = XStringToKeysym(name.c_str());
    if (key == NoSymbol && !name.empty() && name[0] >= 'a' && name[0] <= 'z') {
        name[0] = static_cast<char>(name[0] - 'a' + 'A');
        key = XStringToKeysym(name.c_str());
    }
    return key;
}

// Every argument mistake ends here, so each is reported with the full usage text and exit status
// 2.
int usageError(const std::string& message) {
    std::cerr << "xdrive: " << message << "\n" << kUsageText;
    return kUsage;
}

// The command name is checked before $DISPLAY, so a mistyped command is a usage error (2) even
// without a display. Argument checks come after, so any valid command fails with 1 when no display
// is set.
int run(const std::vector<std::string>& arguments) {
    if (arguments.empty())
        return usageError("no command");
    const std::string& command = arguments[0];
    if (command != "find" && command != "size" && command != "shot" && command != "drop" && command != "key")
        return usageError("unknown command: " + command);
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        std::cerr << "xdrive: DISPLAY is not set\n";
        return kFailed;
    }

    if (command == "find") {
        if (arguments.size() < 2 || arguments.size() > 3)
            return usageError("find takes <pid> [timeout_ms]");
        const auto pid = parseNumber(arguments[1]);
        // Without a third argument the wait defaults to 5000 ms; a given timeout goes through the
        // same number parsing as the pid.
        const auto timeout = arguments.size() == 3 ? parseNumber(arguments[2]) : std::optional<unsigned long>(5000);
        if (!pid || !timeout)
            return usageError("find: not a number");
        // Each command opens its own client only after its arguments have passed, so bad input
        // never touches the display.
        xharness::Client client(display);
        const Window window = client.findWindowByPid(static_cast<pid_t>(*pid), std::chrono::milliseconds(*timeout));
        if (window == None) {
            std::cerr << "xdrive: no mapped window of process " << *pid << " within " << *timeout << " ms\n";
            return kFailed;
        }
        // The id is printed in decimal, a form parseNumber reads back for the other commands.
        std::cout << window << "\n";
        return kDone;
    }

    // From here every command (size, shot, drop, key) takes a window id as its first argument.
    if (arguments.size() < 2)
        return usageError(command + ": no window given");
    const auto window = parseNumber(arguments[1]);
    if (!window)
        return usageError("not a window id: " + arguments[1]);

    if (command == "size") {
        if (arguments.size() != 2)
            return usageError("size takes <window>");
        xharness::Client client(display);
        const auto size = client.windowSize(*window);
        std::cout << size.width << "x" << size.height << "\n";
        return kDone;
    }
    if (command == "shot") {
        if (arguments.size() != 3)
            return usageError("shot takes <window> <out.png>");
        xharness::Client client(display);
        if (!xharness::writePng(client.grab(*window), arguments[2])) {
            std::cerr << "xdrive: cannot write " << arguments[2] << "\n";
            return kFailed;
        }
        return kDone;
    }
    if (command == "drop") {
        if (arguments.size() < 3)
            return usageError("drop takes <window> <path>...");
        xharness::Client client(display);
        const std::vector<std::string> paths(arguments.begin() + 2, arguments.end());
        if (!client.drop(*window, paths)) {
            std::cerr << "xdrive: the window did not accept the drop\n";
            return kFailed;
        }
        return kDone;
    }
    // key
    if (arguments.size() != 3)
        return usageError("key takes <window> <keysym>");
    // The keysym is resolved before connecting, so an unknown name is a usage error and not a
    // failure.
    const KeySym key = keysymNamed(arguments[2]);
    if (key == NoSymbol)
        return usageError("unknown keysym: " + arguments[2]);
    xharness::Client client(display);
    client.pressKey(*window, key);
    return kDone;
}

} // namespace

// Any std::exception thrown while connecting or driving the window becomes exit status 1 with its
// message, not a crash.
int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::cerr << "xdrive: " << error.what() << "\n";
        return kFailed;
    }
}
