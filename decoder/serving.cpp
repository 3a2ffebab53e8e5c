#include "serving.h"

#include "protocol.h"
#include "sandbox.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace decoder {
namespace {

using protocol::ChildEnd;
using protocol::ServerRequest;

template <typename Number>
bool parse(std::string_view text, Number& number) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc{} && end == text.data() + text.size();
}

std::optional<Request> requestFromCommandLine(int argc, char** argv) {
    Request request;
    if (argc != 6 || !parse(argv[3], request.width) || !parse(argv[4], request.height) ||
        !parse(argv[5], request.parent)) {
        return std::nullopt;
    }
    request.kind = argv[1];
    request.name = argv[2];
    return request;
}

// Killed when its parent ends, even when the parent is killed; false when the
// parent is already gone.
bool endsWithParent(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    return getppid() == parent;
}

// A descriptor received with a request, closed with its owner.
class Received {
public:
    explicit Received(int fd = -1) : fd(fd) {}
    Received(Received&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Received& operator=(Received&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
    ~Received() {
        if (fd >= 0) {
            close(fd);
        }
    }
    int get() const { return fd; }
    int release() { return std::exchange(fd, -1); }

private:
    int fd;
};

// The descriptors given at the protocol's numbers, by way of numbers above them so
// that no move overwrites a source still to be moved. Pixels not given stay closed.
bool placeDescriptors(const std::vector<Received>& given) {
    const std::array<int, 3> targets = {protocol::pictureFd, protocol::replyFd, protocol::pixelsFd};
    std::array<int, 3> high = {-1, -1, -1};
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::size_t source = protocol::requestPicture + i;
        if (source < given.size() && (high[i] = fcntl(given[source].get(), F_DUPFD, protocol::descriptorCount)) < 0) {
            return false;
        }
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (high[i] < 0) {
            close(targets[i]);
        } else if (dup2(high[i], targets[i]) < 0) {
            return false;
        }
    }
    return true;
}

// In the forked child: the state of a fresh helper (the protocol's descriptors and
// no other, no blocked signal), then the answer.
[[noreturn]] void answerAsChild(const Request& request, const std::vector<Received>& given, pid_t server,
                                Answer answer) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!endsWithParent(server) || !placeDescriptors(given) || !closeDescriptorsFrom(protocol::descriptorCount)) {
        _exit(EXIT_FAILURE);
    }
    answer(request);
    _exit(EXIT_FAILURE);
}

bool sendWhole(int channel, const void* bytes, std::size_t size) {
    return send(channel, bytes, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

template <std::size_t Size>
std::optional<std::string> terminated(const char (&field)[Size]) {
    const auto* end = std::find(field, field + Size, '\0');
    return end == field + Size ? std::nullopt : std::optional<std::string>(std::string(field, end));
}

class Server {
public:
    Server(pid_t program, Answer answer, int childEnds) : program(program), answer(answer), childEnds(childEnds) {}

    // Until the program closes its socket.
    void serve() {
        for (;;) {
            std::vector<pollfd> watched{{protocol::serverFd, POLLIN, 0}, {childEnds, POLLIN, 0}};
            std::vector<pid_t> listened;
            for (const auto& [pid, child] : children) {
                if (child.listening) {
                    watched.push_back({child.channel.get(), POLLIN, 0});
                    listened.push_back(pid);
                }
            }
            if (poll(watched.data(), watched.size(), -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // Reaped first: a child is stopped only while its process is still its own.
            if (watched[1].revents != 0) {
                reapEnded();
            }
            for (std::size_t i = 0; i < listened.size(); ++i) {
                if (watched[i + 2].revents != 0 && children.contains(listened[i])) {
                    stop(listened[i]);
                }
            }
            if (watched[0].revents != 0 && !takeRequest()) {
                return;
            }
        }
    }

private:
    struct Child {
        Received channel;
        bool listening = true; // for the program's order to stop it
    };

    // False once the program has closed its socket.
    bool takeRequest() {
        ServerRequest wire;
        iovec part{&wire, sizeof wire};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * protocol::requestDescriptorCount)];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(protocol::serverFd, &message, MSG_CMSG_CLOEXEC);
        if (got <= 0) {
            return got < 0 && errno == EINTR;
        }
        std::vector<Received> given;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
                const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; ++i) {
                    int fd = -1;
                    std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
                    given.emplace_back(fd);
                }
            }
        }
        const std::optional<std::string> kind = terminated(wire.kind);
        const std::optional<std::string> name = terminated(wire.name);
        const bool sound = got == static_cast<ssize_t>(sizeof wire) && wire.magic == protocol::serverMagic && kind &&
                           name && (message.msg_flags & MSG_CTRUNC) == 0 &&
                           given.size() >= protocol::requestPixels;
        if (sound) {
            start({*kind, *name, wire.width, wire.height, program}, std::move(given));
        } else if (!given.empty()) {
            refuse(given[protocol::statusChannel].get());
        }
        return true;
    }

    // A request it cannot read is answered on its status channel, as a child that could
    // not be started: the program then tells why instead of taking the server for ended.
    static void refuse(int channel) {
        ChildEnd end;
        end.forkError = EPROTO;
        sendWhole(channel, &end, sizeof end);
    }

    void start(const Request& request, std::vector<Received> given) {
        const pid_t server = getpid();
        const pid_t pid = fork();
        if (pid == 0) {
            answerAsChild(request, given, server, answer);
        }
        Received channel(given[protocol::statusChannel].release());
        if (pid < 0) {
            ChildEnd end;
            end.forkError = errno;
            sendWhole(channel.get(), &end, sizeof end);
            return;
        }
        children[pid].channel = std::move(channel);
    }

    // The program's order (or its end of the channel closed): the child is killed,
    // and its end reported as any other.
    void stop(pid_t pid) {
        Child& child = children.at(pid);
        char order = 0;
        recv(child.channel.get(), &order, sizeof order, MSG_DONTWAIT);
        kill(pid, SIGKILL);
        child.listening = false;
    }

    void reapEnded() {
        signalfd_siginfo info{};
        while (read(childEnds, &info, sizeof info) > 0) {
        }
        int status = 0;
        rusage usage{};
        for (pid_t pid = 0; (pid = wait4(-1, &status, WNOHANG, &usage)) > 0;) {
            const auto child = children.find(pid);
            if (child == children.end()) {
                continue;
            }
            ChildEnd end;
            end.waitStatus = status;
            end.peakKilobytes = static_cast<std::uint32_t>(usage.ru_maxrss);
            sendWhole(child->second.channel.get(), &end, sizeof end);
            children.erase(child);
        }
    }

    pid_t program;
    Answer answer;
    int childEnds; // a signalfd for SIGCHLD
    std::map<pid_t, Child> children;
};

// Strays the program let through are closed: the server holds nothing but its socket.
int serve(pid_t program, Answer answer) {
    if (!endsWithParent(program) || !closeDescriptorsFrom(protocol::serverFd + 1)) {
        return EXIT_FAILURE;
    }
    sigset_t childEnded;
    sigemptyset(&childEnded);
    sigaddset(&childEnded, SIGCHLD);
    sigprocmask(SIG_BLOCK, &childEnded, nullptr);
    const Received childEnds(signalfd(-1, &childEnded, SFD_CLOEXEC | SFD_NONBLOCK));
    if (childEnds.get() < 0 || !sendWhole(protocol::serverFd, &protocol::serverReady, sizeof protocol::serverReady)) {
        return EXIT_FAILURE;
    }
    Server(program, answer, childEnds.get()).serve();
    return EXIT_SUCCESS;
}

} // namespace

int runHelper(int argc, char** argv, Answer answer) {
    pid_t program = 0;
    if (argc == 3 && argv[1] == protocol::serverMode && parse(argv[2], program)) {
        return serve(program, answer);
    }
    const std::optional<Request> request = requestFromCommandLine(argc, argv);
    if (!request || !endsWithParent(request->parent)) {
        return EXIT_FAILURE;
    }
    answer(*request);
    return EXIT_FAILURE;
}

} // namespace decoder
