// Stands in for tessella-decode, started by the kit just as the helper is (fresh, or
// forked by its own fork server, as the helper's are): applies the
// helper's confinement, then tries the one thing its request names and replies with
// the outcome, "done" when the attempt succeeded. Asked to decode, it answers with the
// wrong size; asked for "parent", it says which process started it.
#include "protocol.h"
#include "sandbox.h"
#include "serving.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

extern char** environ;

namespace {

using namespace decoder::protocol;

// The descriptors open below the limit the probe was started with, and whether
// anything is left in the environment.
std::string inventory(rlim_t startingDescriptorLimit) {
    std::string found = "descriptors";
    for (rlim_t fd = 0; fd < startingDescriptorLimit; ++fd) {
        struct stat status {};
        if (fstat(static_cast<int>(fd), &status) == 0) {
            found.append(" ").append(std::to_string(fd));
        }
    }
    return found.append(environ == nullptr || environ[0] == nullptr ? "; environment empty" : "; environment set");
}

void reply(const Reply& answer) {
    if (write(replyFd, &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) {
        _exit(EXIT_FAILURE);
    }
}

[[noreturn]] void probe(const decoder::Request& request) {
    const pid_t parent = request.parent;
    // Read before the confinement lowers it: any descriptor the probe was given lies below.
    rlimit descriptorLimit{};
    // The program's own child, or its fork server's.
    const bool forked = getppid() != parent;
    std::string failure;
    if (getrlimit(RLIMIT_NOFILE, &descriptorLimit) != 0 || !decoder::confine(failure)) {
        _exit(EXIT_FAILURE);
    }
    char byte = 0;
    char* const noArguments[] = {nullptr};
    const std::map<std::string, std::function<int()>> attempts = {
        {"read", [&] { return static_cast<int>(read(pictureFd, &byte, 1)); }},
        {"open", [] { return open("/etc/passwd", O_RDONLY); }},
        {"stat-path",
         [] {
             struct stat status {};
             return stat("/root", &status);
         }},
        {"stat-path-as-descriptor",
         [] {
             struct stat status {};
             return fstatat(AT_FDCWD, "/root", &status, AT_EMPTY_PATH);
         }},
        {"stat-picture",
         [] {
             struct stat status {};
             return fstat(pictureFd, &status) == 0 && status.st_size > 0 ? 0 : -1;
         }},
        {"socket", [] { return socket(AF_INET, SOCK_STREAM, 0); }},
        {"execve", [&] { return execve("/bin/true", noArguments, noArguments); }},
        {"kill-parent", [&] { return kill(parent, SIGCONT); }},
        {"write-other", [&] { return static_cast<int>(write(STDOUT_FILENO, &byte, 1)); }},
        {"pwrite-picture", [&] { return static_cast<int>(pwrite(pictureFd, &byte, 1, 0)); }},
        {"map-executable",
         [] {
             return mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED ? 0
                                                                                                                 : -1;
         }},
        {"crash", [] { return raise(SIGSEGV); }},
        {"allocate", [] { return std::malloc(std::size_t{memoryLimitMB + 1} << 20) != nullptr ? 0 : -1; }},
        {"spin",
         [] {
             volatile unsigned long turns = 0;
             while (turns != ~0UL) { // for longer than any limit
                 turns = turns + 1;
             }
             return 0;
         }},
    };
    Reply answer;
    if (request.kind == "inventory") {
        answer.outcome = Outcome::done;
        setMessage(answer, inventory(descriptorLimit.rlim_cur));
    } else if (request.kind == "parent") {
        answer.outcome = Outcome::done;
        setMessage(answer, forked ? "forked by the server" : "started by the program");
    } else if (request.kind == decodeRequest) {
        // Pixels one column wider than asked for, as a helper that rescaled wrongly would.
        answer.outcome = Outcome::done;
        answer.width = request.width + 1;
        answer.height = request.height;
        answer.channels = 3;
    } else if (const auto attempt = attempts.find(request.kind); attempt != attempts.end()) {
        const int result = attempt->second();
        answer.outcome = result >= 0 ? Outcome::done : Outcome::failed;
        setMessage(answer, result >= 0 ? "allowed" : std::strerror(errno));
    }
    reply(answer);
    _exit(EXIT_SUCCESS);
}

} // namespace

int main(int argc, char** argv) { return decoder::runHelper(argc, argv, probe); }
