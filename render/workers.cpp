#include "workers.h"

#include "ofLog.h"
#include "standardInput.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

enum PictureState : int { waiting, taken, written, failed };
constexpr int noPicture = -1;

// Shared by the parent and all workers: the next picture to take, what became of
// each, and which picture each worker holds.
class SharedState {
public:
    SharedState(int pictures, int workers) : pictures(pictures), workers(workers) {
        if (memory == MAP_FAILED) {
            return;
        }
        new (&next()) std::atomic<int>(0);
        for (int k = 0; k < pictures; ++k) {
            new (&state(k)) std::atomic<int>(waiting);
        }
        for (int w = 0; w < workers; ++w) {
            new (&inHand(w)) std::atomic<int>(noPicture);
        }
    }
    ~SharedState() {
        if (memory != MAP_FAILED) {
            munmap(memory, bytes());
        }
    }
    SharedState(const SharedState&) = delete;
    SharedState& operator=(const SharedState&) = delete;

    bool isMapped() const { return memory != MAP_FAILED; }
    std::atomic<int>& next() { return slot(0); }
    std::atomic<int>& state(int picture) { return slot(1 + picture); }
    std::atomic<int>& inHand(int worker) { return slot(1 + pictures + worker); }
    int count(PictureState wanted) {
        int n = 0;
        for (int k = 0; k < pictures; ++k) {
            n += state(k).load() == wanted;
        }
        return n;
    }

private:
    std::size_t bytes() const { return sizeof(std::atomic<int>) * static_cast<std::size_t>(1 + pictures + workers); }
    std::atomic<int>& slot(int index) { return static_cast<std::atomic<int>*>(memory)[index]; }

    int pictures;
    int workers;
    void* memory = mmap(nullptr, bytes(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
};
static_assert(std::atomic<int>::is_always_lock_free, "counters shared between processes");

// Passed on to every worker; the renderer then ends by the same signal.
constexpr std::array<int, 3> terminations{SIGHUP, SIGINT, SIGTERM};
volatile sig_atomic_t terminatedBy = 0;
std::atomic<pid_t>* workerPids = nullptr;
int workerCount = 0;

void passOnTermination(int signal) {
    terminatedBy = signal;
    for (int w = 0; w < workerCount; ++w) {
        if (const pid_t pid = workerPids[w].load(); pid > 0) {
            kill(pid, signal);
        }
    }
}

void setTerminationAction(void (*action)(int)) {
    struct sigaction handling {};
    handling.sa_handler = action;
    handling.sa_flags = SA_RESTART;
    sigemptyset(&handling.sa_mask);
    for (const int signal : terminations) {
        sigaction(signal, &handling, nullptr);
    }
}

void blockTerminations(int how) {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : terminations) {
        sigaddset(&set, signal);
    }
    sigprocmask(how, &set, nullptr);
}

constexpr int progressRefreshMilliseconds = 100;

// Everything written to standard error after the workers start goes through here,
// so the progress line, kept last, never breaks another.
class Console {
public:
    Console(bool showProgress, int total) : showProgress(showProgress), total(total) {}

    void print(const std::string& lines) {
        clearProgress();
        std::fputs(lines.c_str(), stderr);
    }
    void clearProgress() {
        if (shown >= 0) {
            std::fputs("\r\033[K", stderr);
            shown = -1;
        }
    }
    // Again only when the count changed or lines were printed over it.
    void drawProgress(int done) {
        if (showProgress && done != shown) {
            std::fprintf(stderr, "\r\033[Ktessella-render: %d of %d pictures", done, total);
            shown = done;
        }
    }
    void summarise(int writtenCount, int failedCount) {
        if (showProgress) {
            clearProgress();
            std::fprintf(stderr, "tessella-render: %d written, %d failed\n", writtenCount, failedCount);
        }
    }

private:
    bool showProgress;
    int total;
    int shown = -1;
};

// The whole lines the workers have written so far; a part line waits for its end.
class WorkerLines {
public:
    WorkerLines(int descriptor, const std::string& standardInputFile)
        : descriptor(descriptor),
          standardInputQuoted(standardInputFile.empty() ? "" : "\"" + standardInputFile + "\"") {}
    void relay(Console& console) {
        char buffer[4096];
        ssize_t got = 0;
        while ((got = read(descriptor, buffer, sizeof buffer)) > 0) {
            pending.append(buffer, static_cast<std::size_t>(got));
        }
        const std::size_t lastLineEnd = pending.rfind('\n');
        if (lastLineEnd != std::string::npos) {
            console.print(namingStandardInput(pending.substr(0, lastLineEnd + 1)));
            pending.erase(0, lastLineEnd + 1);
        }
    }
    void relayRest(Console& console) {
        relay(console);
        if (!pending.empty()) {
            console.print(namingStandardInput(pending + "\n"));
        }
    }

private:
    std::string namingStandardInput(std::string lines) const {
        if (standardInputQuoted.empty()) {
            return lines;
        }
        const std::string name = standardInputName;
        for (std::size_t at = lines.find(standardInputQuoted); at != std::string::npos;
             at = lines.find(standardInputQuoted, at + name.size())) {
            lines.replace(at, standardInputQuoted.size(), name);
        }
        return lines;
    }

    int descriptor;
    std::string standardInputQuoted;
    std::string pending;
};

// Takes pictures until none is left; exit status 1 if any gave no mosaic.
// The renderer, and the context it holds, ends before the worker's globals do.
bool work(int worker, int total, SharedState& shared, const StartWorker& start) {
    RenderOne render;
    try {
        render = start();
    } catch (const std::bad_alloc&) {
        ofLogError("tessella-render", "cannot start a worker: out of memory");
    }
    if (!render) {
        return false;
    }
    bool allRendered = true;
    for (;;) {
        const int k = shared.next()++;
        if (k >= total) {
            return allRendered;
        }
        shared.inHand(worker) = k;
        shared.state(k) = taken;
        const bool rendered = render(static_cast<std::size_t>(k));
        shared.state(k) = rendered ? written : failed;
        shared.inHand(worker) = noPicture;
        allRendered = allRendered && rendered;
    }
}

// In the new worker, before anything else: it ends when the parent does, by any
// signal as itself (removing what it was writing), and its lines go to the parent.
void becomeWorker(pid_t parent, int linesOut, bool quiet) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) {
        _exit(EXIT_FAILURE);
    }
    setTerminationAction(SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    blockTerminations(SIG_UNBLOCK);
    // Notices and warnings go to standard output in the kit; here they are lines
    // about a picture like the errors, or nothing when only errors are wanted.
    const int notices = quiet ? open("/dev/null", O_WRONLY | O_CLOEXEC) : linesOut;
    dup2(notices, STDOUT_FILENO);
    dup2(linesOut, STDERR_FILENO);
    if (notices != linesOut) {
        close(notices);
    }
}

std::string describeSignal(int signal) {
    const char* name = sigdescr_np(signal);
    return "signal " + std::to_string(signal) + (name ? std::string(", ") + name : std::string());
}

class Workers {
public:
    Workers(const Batch& batch, const StartWorker& start, SharedState& shared, int linesOut)
        : batch(batch), start(start), shared(shared), linesOut(linesOut),
          pids(static_cast<std::size_t>(std::min<std::size_t>(static_cast<std::size_t>(batch.jobs),
                                                               batch.pictures.size()))) {
        workerPids = pids.data();
        workerCount = static_cast<int>(pids.size());
    }
    ~Workers() {
        workerPids = nullptr;
        workerCount = 0;
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    int size() const { return static_cast<int>(pids.size()); }

    // False when it could not be started (and said why).
    bool startWorker(int worker, Console& console) {
        const pid_t parent = getpid();
        std::fflush(nullptr);
        blockTerminations(SIG_BLOCK); // the pid is known before a termination is passed on
        const pid_t pid = fork();
        if (pid == 0) {
            becomeWorker(parent, linesOut, batch.quiet);
            std::exit(work(worker, static_cast<int>(batch.pictures.size()), shared, start) ? EXIT_SUCCESS
                                                                                            : EXIT_FAILURE);
        }
        pids[static_cast<std::size_t>(worker)] = pid;
        blockTerminations(SIG_UNBLOCK);
        if (pid < 0) {
            console.clearProgress();
            ofLogError("tessella-render", std::string("cannot start a worker: ") + std::strerror(errno));
            return false;
        }
        return true;
    }

    // The worker that ended; -1 when none has yet.
    int reap(int& status) {
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        for (std::size_t w = 0; pid > 0 && w < pids.size(); ++w) {
            if (pids[w] == pid) {
                pids[w] = 0;
                return static_cast<int>(w);
            }
        }
        return -1;
    }

    // A worker that ended while it held a picture (killed, or stopped by a
    // sanitizer): that picture is named and failed. True when a worker should take
    // its place.
    bool reportEnd(int worker, int status, Console& console) {
        const int k = shared.inHand(worker).exchange(noPicture);
        if (k == noPicture) {
            return false;
        }
        shared.state(k) = failed;
        console.clearProgress();
        ofSetLogSubject(batch.pictures[static_cast<std::size_t>(k)]);
        ofLogError("tessella-render", (WIFSIGNALED(status) ? "its worker was killed (" + describeSignal(WTERMSIG(status))
                                                           : "its worker ended (exit code " +
                                                                 std::to_string(WEXITSTATUS(status))) +
                                          "): no mosaic written");
        ofSetLogSubject("");
        return terminatedBy == 0;
    }

private:
    const Batch& batch;
    const StartWorker& start;
    SharedState& shared;
    int linesOut;
    std::vector<std::atomic<pid_t>> pids;
};

// Pictures no worker finished and no line named: its worker ended some other way.
void reportUnfinished(const Batch& batch, SharedState& shared, Console& console) {
    for (std::size_t k = 0; k < batch.pictures.size(); ++k) {
        const int state = shared.state(static_cast<int>(k)).load();
        if (state == waiting || state == taken) {
            console.clearProgress();
            ofSetLogSubject(batch.pictures[k]);
            ofLogError("tessella-render", "not rendered: no worker was left to render it");
            ofSetLogSubject("");
            shared.state(static_cast<int>(k)) = failed;
        }
    }
}

} // namespace

bool renderAll(const Batch& batch, const StartWorker& start) {
    const int total = static_cast<int>(batch.pictures.size());
    SharedState shared(total, std::min(batch.jobs, total));
    int lines[2] = {-1, -1};
    if (!shared.isMapped() || pipe2(lines, O_CLOEXEC) != 0) {
        std::perror("tessella-render: cannot prepare the workers");
        return false;
    }
    fcntl(lines[0], F_SETFL, O_NONBLOCK);
    Console console(!batch.quiet && isatty(STDERR_FILENO) == 1, total);
    WorkerLines workerLines(lines[0], batch.standardInputFile);
    int running = 0;
    {
        Workers workers(batch, start, shared, lines[1]);
        setTerminationAction(passOnTermination);
        const auto drawProgress = [&] { console.drawProgress(total - shared.count(waiting) - shared.count(taken)); };
        for (int w = 0; w < workers.size() && terminatedBy == 0; ++w) {
            running += workers.startWorker(w, console);
        }
        // Shown at once, so that every line a worker sends clears it first.
        drawProgress();
        while (running > 0) {
            pollfd wait{lines[0], POLLIN, 0};
            poll(&wait, 1, progressRefreshMilliseconds);
            workerLines.relay(console);
            int status = 0;
            for (int w = workers.reap(status); w >= 0; w = workers.reap(status)) {
                --running;
                workerLines.relay(console);
                if (workers.reportEnd(w, status, console) && shared.next().load() < total) {
                    running += workers.startWorker(w, console);
                }
            }
            drawProgress();
        }
        setTerminationAction(SIG_DFL);
    }
    workerLines.relayRest(console);
    close(lines[0]);
    close(lines[1]);
    if (terminatedBy == 0) {
        reportUnfinished(batch, shared, console);
    }
    console.summarise(shared.count(written), total - shared.count(written));
    if (terminatedBy != 0) {
        console.clearProgress();
        raise(terminatedBy);
    }
    return shared.count(written) == total;
}
