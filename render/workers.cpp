#include "workers.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace {

// Shared by all workers: the next picture to take and how many are finished.
struct Progress {
    std::atomic<int> next{0};
    std::atomic<int> done{0};
};
static_assert(std::atomic<int>::is_always_lock_free, "counters shared between processes");

constexpr int progressRefreshMilliseconds = 100;

// Takes pictures until none is left; exit status 1 if any gave no mosaic.
// The renderer, and the context it holds, ends before the worker's globals do.
bool work(const std::vector<std::string>& pictures, Progress& progress, const StartWorker& start) {
    const RenderOne render = start();
    if (!render) {
        return false;
    }
    bool allRendered = true;
    for (int k = progress.next++; k < static_cast<int>(pictures.size()); k = progress.next++) {
        allRendered = render(pictures[static_cast<std::size_t>(k)]) && allRendered;
        ++progress.done;
    }
    return allRendered;
}

// Lines the workers write to stderr come through here, so that the progress line,
// kept last, never breaks one.
class ProgressLine {
public:
    ProgressLine(const Progress& progress, int total) : progress(progress), total(total) {}

    void follow(int workerErrors) {
        std::string pending;
        char buffer[4096];
        for (;;) {
            pollfd wait{workerErrors, POLLIN, 0};
            draw();
            if (poll(&wait, 1, progressRefreshMilliseconds) <= 0) {
                continue;
            }
            const ssize_t got = read(workerErrors, buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            pending.append(buffer, static_cast<std::size_t>(got));
            const std::size_t lastLineEnd = pending.rfind('\n');
            if (lastLineEnd != std::string::npos) {
                std::fprintf(stderr, "\r\033[K%s", pending.substr(0, lastLineEnd + 1).c_str());
                pending.erase(0, lastLineEnd + 1);
                shown = -1;
            }
        }
        std::fprintf(stderr, "\r\033[K%s", pending.c_str());
    }

private:
    // Again only when the count changed or lines were printed over it.
    void draw() {
        const int done = progress.done.load();
        if (done != shown) {
            std::fprintf(stderr, "\r\033[Ktessella-render: %d of %d pictures", done, total);
            shown = done;
        }
    }

    const Progress& progress;
    int total;
    int shown = -1;
};

} // namespace

bool renderAll(const std::vector<std::string>& pictures, int jobs, const StartWorker& start) {
    void* shared = mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        std::perror("tessella-render: shared memory");
        return false;
    }
    Progress& progress = *new (shared) Progress;
    const bool showProgress = isatty(STDERR_FILENO) == 1;
    int workerErrors[2] = {-1, -1};
    if (showProgress && pipe(workerErrors) != 0) {
        std::perror("tessella-render: pipe");
        return false;
    }
    std::fflush(nullptr);
    const int workers = std::min(jobs, static_cast<int>(pictures.size()));
    for (int w = 0; w < workers; ++w) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (showProgress) {
                dup2(workerErrors[1], STDERR_FILENO);
                close(workerErrors[0]);
                close(workerErrors[1]);
            }
            std::exit(work(pictures, progress, start) ? EXIT_SUCCESS : EXIT_FAILURE);
        }
        if (pid < 0) {
            // The workers started take every picture; with none, none is done.
            std::perror("tessella-render: fork");
            break;
        }
    }
    if (showProgress) {
        close(workerErrors[1]);
        ProgressLine(progress, static_cast<int>(pictures.size())).follow(workerErrors[0]);
        close(workerErrors[0]);
    }
    bool workersSucceeded = true;
    int status = 0;
    while (wait(&status) > 0) {
        workersSucceeded = workersSucceeded && WIFEXITED(status) && WEXITSTATUS(status) == EXIT_SUCCESS;
    }
    const bool everyPictureDone = progress.done.load() == static_cast<int>(pictures.size());
    munmap(shared, sizeof(Progress));
    return workersSucceeded && everyPictureDone;
}
