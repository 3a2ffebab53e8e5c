#include "hiddenFile.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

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
mode_t newFileMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

} // namespace

HiddenFile::HiddenFile(const std::string& target) {
    const std::filesystem::path output(target);
    // Appended piece by piece: GCC 12 at -O3 takes "." + name for an overlapping
    // copy (-Wrestrict).
    std::string hiddenName = ".";
    hiddenName += output.filename().string();
    hiddenName += ".XXXXXX";
    path = (output.parent_path() / hiddenName).string();
    if (path.size() >= sizeof pendingPath) {
        errno = ENAMETOOLONG;
        return;
    }
    const SignalsHeld held;
    fd = mkstemp(path.data());
    if (fd < 0) {
        return;
    }
    std::memcpy(pendingPath, path.c_str(), path.size() + 1);
    pending = 1;
    takeEndingSignals();
    if (fchmod(fd, newFileMode()) != 0) {
        const int error = errno;
        remove();
        errno = error;
    }
}

HiddenFile::~HiddenFile() { remove(); }

void HiddenFile::remove() {
    if (fd < 0) {
        return;
    }
    const SignalsHeld held;
    close(fd);
    fd = -1;
    unlink(path.c_str());
    pending = 0;
    giveBackEndingSignals();
}

bool HiddenFile::complete(const std::string& target) {
    if (fsync(fd) != 0) {
        return false;
    }
    const SignalsHeld held;
    const int closed = close(fd);
    fd = -1;
    if (closed != 0 || std::rename(path.c_str(), target.c_str()) != 0) {
        const int error = errno;
        unlink(path.c_str());
        pending = 0;
        giveBackEndingSignals();
        errno = error;
        return false;
    }
    pending = 0;
    giveBackEndingSignals();
    return true;
}
