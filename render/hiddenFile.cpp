#include "hiddenFile.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

namespace {

// The signals that end a process by default and can be caught. SIGPIPE and
// SIGXFSZ are ignored in workers: a write then fails and is reported.
constexpr std::array<int, 15> endingSignals{SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU,
                                            SIGVTALRM, SIGSEGV, SIGBUS, SIGFPE,  SIGILL,  SIGABRT, SIGSYS};

// What the handler reads: the name of the file being written, if any.
char pendingPath[PATH_MAX];
volatile sig_atomic_t pending = 0;
struct sigaction previousActions[NSIG];

void removePendingAndEnd(int signal) {
    if (pending) {
        unlink(pendingPath);
        pending = 0;
    }
    // As it would have ended: the signal, again, under the action before ours.
    sigaction(signal, &previousActions[signal], nullptr);
    raise(signal);
}

// The hidden file's name and the handler's copy of it change together.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t all;
        sigemptyset(&all);
        for (const int signal : endingSignals) {
            sigaddset(&all, signal);
        }
        sigprocmask(SIG_BLOCK, &all, &before);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &before, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t before{};
};

// Ours only while the file exists: outside it a sanitizer's own handlers stay.
void takeEndingSignals() {
    struct sigaction removing {};
    removing.sa_handler = removePendingAndEnd;
    sigemptyset(&removing.sa_mask);
    for (const int signal : endingSignals) {
        sigaction(signal, &removing, &previousActions[signal]);
    }
}

void giveBackEndingSignals() {
    for (const int signal : endingSignals) {
        sigaction(signal, &previousActions[signal], nullptr);
    }
}

// New files are made as any new file of the user's: read-write under the umask.
constexpr mode_t newFileMode = 0666;

// A name for a file of ours in the folder: short, so it fits wherever the
// output's name does.
std::string hiddenNameIn(const std::string& folder) {
    static const char letters[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    static std::uint64_t made = 0;
    std::uint64_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
        random = static_cast<std::uint64_t>(getpid()) << 32;
    }
    random += ++made;
    std::string name = ".tessella-";
    for (int k = 0; k < 8; ++k, random /= 36) {
        name += letters[random % 36];
    }
    return (std::filesystem::path(folder) / name).string();
}

// Gives the file the first free hidden name that `make` takes, with the signal
// handler told in the same breath; false (errno set) when none could be made.
template <typename Make>
bool takeHiddenName(const std::string& folder, std::string& path, Make make) {
    constexpr int attempts = 100;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::string name = hiddenNameIn(folder);
        if (name.size() >= sizeof pendingPath) {
            errno = ENAMETOOLONG;
            return false;
        }
        const SignalsHeld held;
        if (make(name)) {
            path = std::move(name);
            std::memcpy(pendingPath, path.c_str(), path.size() + 1);
            pending = 1;
            takeEndingSignals();
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

// O_TMPFILE is refused so by a kernel or file system without it.
bool lacksUnnamedFiles(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

} // namespace

HiddenFile::HiddenFile(const std::string& target) : folder(std::filesystem::path(target).parent_path().string()) {
    fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, newFileMode);
    if (fd < 0 && lacksUnnamedFiles(errno)) {
        createNamed();
    }
}

bool HiddenFile::createNamed() {
    return takeHiddenName(folder, path, [&](const std::string& name) {
        fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, newFileMode);
        return fd >= 0;
    });
}

HiddenFile::~HiddenFile() { remove(); }

// The name is gone (renamed or removed): the handler has nothing left to remove.
void HiddenFile::forgetName() {
    if (!path.empty()) {
        pending = 0;
        path.clear();
        giveBackEndingSignals();
    }
}

void HiddenFile::remove() {
    const SignalsHeld held;
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
    if (!path.empty()) {
        unlink(path.c_str());
        forgetName();
    }
}

// An unnamed file takes the target's name at once when it is free, else a hidden
// one to be renamed over the older output.
bool HiddenFile::linkAsTarget(const std::string& target) {
    const std::string opened = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, opened.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
    return errno == EEXIST && takeHiddenName(folder, path, [&](const std::string& name) {
               return linkat(AT_FDCWD, opened.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
           });
}

bool HiddenFile::complete(const std::string& target) {
    if (fsync(fd) != 0) {
        const int error = errno;
        remove();
        errno = error;
        return false;
    }
    if (path.empty() && !linkAsTarget(target)) {
        const int error = errno;
        remove();
        errno = error;
        return false;
    }
    const SignalsHeld held;
    const int closed = close(fd);
    fd = -1;
    if (!path.empty() && (closed != 0 || std::rename(path.c_str(), target.c_str()) != 0)) {
        const int error = errno;
        remove();
        errno = error;
        return false;
    }
    forgetName();
    return true;
}
