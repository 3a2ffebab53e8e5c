#include "ofDecoderClient.h"

#include "../ofLog.h"
#include "ofWindow.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
// glibc 2.36 declares it without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ofkit::detail {
namespace {

namespace protocol = decoder::protocol;
using protocol::Outcome;
using protocol::Reply;
using Clock = std::chrono::steady_clock;

// Without a process descriptor to wait on (kernels before 5.3, some container
// profiles), a helper's end is looked for this often.
constexpr auto exitCheckPeriod = std::chrono::milliseconds(10);

// How long the fork server has to take a request or to tell the end of a child it was
// told to stop; past it the server is taken for stuck and given up.
constexpr auto serverAnswerLimit = std::chrono::seconds(3);

// A function's own: a test may set it while the program's statics are constructed.
std::string& chosenExecutable() {
    static std::string path;
    return path;
}

bool& serverUsed() {
    static bool used = true;
    return used;
}

std::string decoderExecutable() {
    if (!chosenExecutable().empty()) {
        return chosenExecutable();
    }
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return (executable.parent_path() / protocol::executableName).string();
}

Reply refusal(const std::string& message) {
    Reply reply;
    protocol::setMessage(reply, message);
    return reply;
}

// Why a fork failed with EAGAIN: the user's limit on processes, or the system's.
std::string processLimitReached() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        return "the limit of " + std::to_string(limit.rlim_cur) + " processes per user (ulimit -u) was reached";
    }
    return "the system's limit on processes was reached";
}

// What a step that failed with errno `error` tells the user.
std::string setupFailure(const std::string& step, int error) {
    if (error == EMFILE || error == ENFILE) {
        return std::string(tooManyFilesOpen);
    }
    return step + ": " + (error == EAGAIN ? processLimitReached() : std::strerror(error));
}

std::string settingUp(const std::string& what) { return "cannot set up the decoder: " + what; }

// Whether `fd` is ready for `events` before `deadline`; errno ETIMEDOUT when not.
bool readyBy(int fd, short events, Clock::time_point deadline) {
    pollfd ready{fd, events, 0};
    int polled = 0;
    do {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        polled = poll(&ready, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    } while (polled < 0 && errno == EINTR);
    if (polled != 1) {
        errno = ETIMEDOUT;
    }
    return polled == 1;
}

// The fork server, stuck past its time to answer, killed and reaped: its children
// end with it.
void giveUpStuckServer();

// A descriptor closed with its owner.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
    ~Descriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
    int get() const { return fd; }

private:
    int fd;
};

// A step of setting up a request that failed, with its errno.
struct SetupError {
    std::string step;
    int error = 0;
};

// Above the helper's own numbers, so no dup2 into them clobbers another source.
Descriptor duplicateHigh(int fd, const char* what, std::optional<SetupError>& failed) {
    Descriptor copy(fcntl(fd, F_DUPFD_CLOEXEC, protocol::descriptorCount));
    if (copy.get() < 0 && !failed) {
        failed = SetupError{settingUp(std::string("copying ") + what), errno};
    }
    return copy;
}

class SpawnSetup {
public:
    SpawnSetup() : actionsError(posix_spawn_file_actions_init(&actions)), attributesError(posix_spawnattr_init(&attributes)) {}
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (actionsError == 0) {
            posix_spawn_file_actions_destroy(&actions);
        }
        if (attributesError == 0) {
            posix_spawnattr_destroy(&attributes);
        }
    }
    // The first of the calls below that failed, as errno, 0 when none did.
    int firstError() const { return actionsError != 0 ? actionsError : attributesError; }
    void keep(int error) {
        if (attributesError == 0 && error != 0) {
            attributesError = error;
        }
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

private:
    int actionsError;
    int attributesError;
};

// How a helper ended: its wait status and peak memory, or why they are unknown.
struct HelperEnd {
    int waitStatus = 0;
    std::uint32_t peakKilobytes = 0;
    std::string unknown; // the server that was to fork it could not, or ended first
};

// A helper running for one request, ended at the latest with its owner.
class Helper {
public:
    Helper() = default;
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    virtual ~Helper() = default;

    // Readable once the helper has ended; -1 when there is none to wait on.
    virtual int descriptor() const = 0;
    // True once the helper's end is known.
    virtual bool reapIfEnded() = 0;
    // Kills the helper and waits for its end.
    virtual void stop() = 0;
    virtual HelperEnd end() const = 0;
    Clock::time_point limit() const { return deadline; }

protected:
    // A copy of the process made by fork holds a copy of each call still running, but
    // not its helper: stopping it there would kill the helper under the process that
    // asked, or take the one report of its end that the server sends.
    bool ownedHere() const { return getpid() == owner; }

    Clock::time_point deadline = Clock::now() + std::chrono::seconds(protocol::wallLimitSeconds);

private:
    const pid_t owner = getpid();
};

// The protocol's numbers, from the first, that a started process is given.
constexpr int firstPlaced = protocol::pictureFd;
static_assert(protocol::serverFd == firstPlaced);

// A process started fresh (a helper, or the fork server), killed and reaped at the
// latest with its owner. It is waited on through its process descriptor where the
// kernel gives one.
class HelperProcess final : public Helper {
public:
    HelperProcess() = default;
    ~HelperProcess() override {
        if (pid > 0 && !reaped && ownedHere()) {
            stop();
        }
    }

    // The process gets `placed` at the protocol's numbers from the first (the rest of
    // them closed), /dev/null for input, output and errors (what a helper has to say
    // comes back in its reply; it may not write a file), no blocked or ignored signal
    // and `helperEnvironment`. The errno of a step that failed is kept in `failed`.
    bool start(const std::vector<std::string>& arguments, std::span<const int> placed,
               std::optional<SetupError>& failed) {
        SpawnSetup setup;
        const auto step = [&setup](int error) { setup.keep(error); };
        step(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
        step(posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0));
        step(posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0));
        for (int target = firstPlaced; target < protocol::descriptorCount; ++target) {
            const auto index = static_cast<std::size_t>(target - firstPlaced);
            step(index < placed.size() ? posix_spawn_file_actions_adddup2(&setup.actions, placed[index], target)
                                       : posix_spawn_file_actions_addclose(&setup.actions, target));
        }
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        step(posix_spawnattr_setsigmask(&setup.attributes, &none));
        step(posix_spawnattr_setsigdefault(&setup.attributes, &all));
        step(posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
        if (setup.firstError() != 0) {
            failed = SetupError{settingUp("preparing its start"), setup.firstError()};
            return false;
        }
        std::vector<char*> argv;
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        std::string setting(protocol::helperEnvironment);
        char* environment[] = {setting.data(), nullptr};
        if (const int error = posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environment);
            error != 0) {
            pid = -1;
            failed = SetupError{"cannot start the decoder " + arguments.front(), error};
            return false;
        }
        deadline = Clock::now() + std::chrono::seconds(protocol::wallLimitSeconds);
        process = Descriptor(pidfd_open(pid, 0));
        return true;
    }

    // The kernel's process descriptor; -1 when it gives none.
    int descriptor() const override { return process.get(); }

    bool reapIfEnded() override {
        if (!reaped) {
            reaped = reap(WNOHANG);
        }
        return reaped;
    }

    void stop() override {
        kill(pid, SIGKILL);
        reaped = reap(0);
    }

    HelperEnd end() const override { return ending; }

private:
    bool reap(int options) {
        pid_t ended = 0;
        rusage usage{};
        while ((ended = wait4(pid, &ending.waitStatus, options, &usage)) < 0 && errno == EINTR) {
        }
        ending.peakKilobytes = static_cast<std::uint32_t>(usage.ru_maxrss);
        return ended == pid || (ended < 0 && errno == ECHILD);
    }

    pid_t pid = -1;
    Descriptor process;
    HelperEnd ending;
    bool reaped = false;
};

// A helper the fork server forked. The server reaps it and tells its end on the
// status channel; an order sent there has it killed. The server is its parent and
// kills it before reaping it, so no other process can be hit by a reused number:
// the kit needs neither its process descriptor nor its process number.
class ServedChild final : public Helper {
public:
    explicit ServedChild(Descriptor channel) : channel(std::move(channel)) {}
    ~ServedChild() override {
        if (ownedHere()) {
            stop();
        }
    }

    int descriptor() const override { return channel.get(); }
    bool reapIfEnded() override { return ended || receive(MSG_DONTWAIT); }

    void stop() override {
        const char order = 1;
        if (!ended) {
            send(channel.get(), &order, sizeof order, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        const auto deadline = Clock::now() + serverAnswerLimit;
        while (!ended && !receive(MSG_DONTWAIT)) {
            if (!readyBy(channel.get(), POLLIN, deadline)) {
                giveUpStuckServer();
                ended = true;
                ending.unknown = "the decoder's server did not answer";
            }
        }
    }

    HelperEnd end() const override { return ending; }

private:
    // True once the end is known: told by the server, or unknown for good when the
    // server ended first.
    bool receive(int flags) {
        protocol::ChildEnd told;
        const ssize_t got = recv(channel.get(), &told, sizeof told, flags);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return false;
        }
        ended = true;
        if (got != static_cast<ssize_t>(sizeof told) || told.magic != protocol::serverMagic) {
            ending.unknown = "the decoder's server ended";
        } else if (told.forkError != 0) {
            ending.unknown = setupFailure("cannot start the decoder", told.forkError);
        } else {
            ending.waitStatus = told.waitStatus;
            ending.peakKilobytes = told.peakKilobytes;
        }
        return true;
    }

    Descriptor channel;
    bool ended = false;
    HelperEnd ending;
};

// Until it is answered, for as long as a fresh start takes at most.
bool signalledReady(int server) {
    std::uint32_t word = 0;
    return readyBy(server, POLLIN, Clock::now() + std::chrono::seconds(protocol::wallLimitSeconds)) &&
           recv(server, &word, sizeof word, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof word) &&
           word == protocol::serverReady;
}

// The fork server of the helper executable in use, started on its first request.
// One that cannot start, or stops taking requests, is given up with a warning:
// helpers are started fresh from then on, and it is not started again.
class ForkServer {
public:
    ForkServer() = default;
    ForkServer(const ForkServer&) = delete;
    ForkServer& operator=(const ForkServer&) = delete;
    ~ForkServer() { forgetIfInherited(); }

    // The server's socket for `executable`; -1 when there is none.
    int socketFor(const std::string& executable) {
        forgetIfInherited();
        if (executable != serving) {
            process.reset();
            socket = Descriptor();
            serving = executable;
            if (!givenUp.contains(executable)) {
                start();
            }
        }
        return socket.get();
    }

    void giveUp(const std::string& why) {
        ofLogWarning("ofImage", "the decoder's fork server " + why + "; each request starts a decoder of its own");
        givenUp.insert(serving);
        process.reset();
        socket = Descriptor();
    }

private:
    // A process forked from the server's owner (tessella-render's workers) starts
    // its own server: the one it inherited the state of is not its child.
    void forgetIfInherited() {
        if (process && owner != getpid()) {
            process.reset(); // not stopped: it is not this process's child
            socket = Descriptor();
            serving.clear();
        }
    }

    void start() {
        owner = getpid();
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
            giveUp(std::string("has no socket (") + std::strerror(errno) + ")");
            return;
        }
        Descriptor own(ends[0]);
        std::optional<SetupError> failed;
        process = std::make_unique<HelperProcess>();
        {
            const Descriptor its(ends[1]); // closed here, so that its end shows when the server ends
            const int placed[] = {its.get()};
            if (!process->start({serving, std::string(protocol::serverMode), std::to_string(getpid())}, placed,
                                failed)) {
                giveUp("could not start (" + setupFailure(failed->step, failed->error) + ")");
                return;
            }
        }
        if (!signalledReady(own.get())) {
            giveUp("did not start");
            return;
        }
        socket = std::move(own);
    }

    std::string serving;
    pid_t owner = 0;
    std::unique_ptr<HelperProcess> process;
    Descriptor socket;
    std::set<std::string> givenUp;
};

ForkServer& forkServer() {
    static ForkServer server;
    return server;
}

void giveUpStuckServer() {
    forkServer().giveUp("did not answer within " +
                        std::to_string(std::chrono::seconds(serverAnswerLimit).count()) + " s");
}

constexpr int servedRequestDescriptors = 5;
constexpr int freshRequestDescriptors = 7;

// The fork server's socket for this request; -1 when each request starts its own helper.
int serverSocket() { return serverUsed() ? forkServer().socketFor(decoderExecutable()) : -1; }

// Copied into a field of the server's request, cut to fit with its terminator.
template <std::size_t Size>
void copyTerminated(std::string_view text, char (&field)[Size]) {
    std::copy_n(text.data(), std::min(text.size(), Size - 1), field);
}

// The request and its descriptors, in the protocol's order; false when the server
// did not take them.
bool sendToServer(int server, const DecoderRequest& request, std::span<const int> descriptors) {
    protocol::ServerRequest wire;
    wire.width = request.width;
    wire.height = request.height;
    copyTerminated(request.kind, wire.kind);
    copyTerminated(request.name, wire.name);
    iovec part{&wire, sizeof wire};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * protocol::requestDescriptorCount)] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
    cmsghdr* const header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
    const auto deadline = Clock::now() + serverAnswerLimit;
    ssize_t sent = -1;
    while (readyBy(server, POLLOUT, deadline) &&
           (sent = sendmsg(server, &message, MSG_NOSIGNAL | MSG_DONTWAIT)) < 0 &&
           (errno == EINTR || errno == EAGAIN)) {
    }
    return sent == static_cast<ssize_t>(sizeof wire);
}

std::optional<Reply> readReply(int channel) {
    Reply reply;
    char extra = 0;
    if (read(channel, &reply, sizeof reply) != static_cast<ssize_t>(sizeof reply) || read(channel, &extra, 1) > 0) {
        return std::nullopt;
    }
    return reply;
}

bool isSound(const Reply& reply) {
    const bool known =
        reply.outcome == Outcome::done || reply.outcome == Outcome::failed || reply.outcome == Outcome::outOfMemory;
    return reply.magic == protocol::replyMagic && reply.version == protocol::replyVersion &&
           reply.size == sizeof(Reply) && known && reply.messageLength <= sizeof reply.message &&
           reply.noteLength <= sizeof reply.note && std::uint64_t{reply.width} * reply.height <= protocol::maxPixels &&
           reply.channels <= protocol::maxChannels;
}

enum class Ending { exited, timedOut, programEnding };

std::string stopReason(Ending ending, int status) {
    if (ending == Ending::timedOut) {
        return "the decoder stopped after " + std::to_string(protocol::wallLimitSeconds) + " s";
    }
    if (ending == Ending::programEnding) {
        return "the decoder was stopped: the program is ending";
    }
    if (WIFSIGNALED(status)) {
        // The processor-time limit sends SIGXCPU, and SIGKILL a second later.
        const int signal = WTERMSIG(status);
        return signal == SIGXCPU || signal == SIGKILL
                   ? "the decoder stopped after " + std::to_string(protocol::cpuLimitSeconds) + " s"
                   : "the decoder crashed (signal " + std::to_string(signal) + ")";
    }
    return "the decoder gave no answer (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
}

// A memfd the helper cannot grow (it may not write files), sized here to the most it
// may hand back, and sealed at that size: no one can shrink it under the parent's
// mapping. Pages the helper does not touch cost nothing.
Descriptor pixelBuffer(std::size_t limit, std::optional<SetupError>& failed) {
    Descriptor buffer(memfd_create("tessella-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (buffer.get() < 0) {
        failed = SetupError{settingUp("making the pixels' memory"), errno};
    } else if (ftruncate(buffer.get(), static_cast<off_t>(limit)) != 0) {
        failed = SetupError{settingUp("sizing the pixels' memory"), errno};
    } else if (fcntl(buffer.get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
        failed = SetupError{settingUp("sealing the pixels' memory"), errno};
    } else {
        return buffer;
    }
    return Descriptor();
}

// Why a reply does not answer its request; empty when it does. A decode must give
// exactly the size asked for, in 1, 3 or 4 channels, within the space handed out.
std::string mismatch(const DecoderRequest& request, const Reply& reply, std::size_t space) {
    if (request.kind != protocol::decodeRequest || reply.outcome != Outcome::done) {
        return {};
    }
    if (request.width != 0 && (reply.width != request.width || reply.height != request.height)) {
        return "the decoder gave " + std::to_string(reply.width) + "x" + std::to_string(reply.height) +
               " pixels where " + std::to_string(request.width) + "x" + std::to_string(request.height) +
               " were asked for";
    }
    const std::uint64_t size = std::uint64_t{reply.width} * reply.height * reply.channels;
    const bool validChannels = reply.channels == 1 || reply.channels == 3 || reply.channels == 4;
    if (!validChannels || size == 0 || size > space) {
        return "the decoder's answer is malformed";
    }
    return {};
}

} // namespace

// The reply checked against its request: a sound reply that answers what was asked;
// anything else is refused with the reason.
std::optional<std::string> validateReply(const DecoderRequest& request, const Reply& reply, std::size_t space) {
    if (!isSound(reply)) {
        return "the decoder's answer is malformed";
    }
    std::string why = mismatch(request, reply, space);
    return why.empty() ? std::nullopt : std::optional<std::string>(std::move(why));
}

struct DecoderCall::Running {
    DecoderRequest request;
    Descriptor buffer;    // the pixels' memfd, for a decode
    Descriptor replyRead; // the parent's end of the reply pipe
    std::unique_ptr<Helper> helper;

    // Sets up the descriptors and starts the helper; the step that failed otherwise.
    std::optional<SetupError> start() {
        std::optional<SetupError> failed;
        const bool decoding = request.kind == protocol::decodeRequest;
        if (decoding) {
            buffer = pixelBuffer(request.pixelLimit, failed);
        }
        int ends[2];
        if (!failed && pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            failed = SetupError{settingUp("opening the reply pipe"), errno};
        }
        if (failed) {
            return failed;
        }
        replyRead = Descriptor(ends[0]);
        const Descriptor replyWrite(ends[1]);
        if (startServed(replyWrite.get(), failed) || failed) {
            return failed;
        }
        const Descriptor picture = duplicateHigh(request.picture, "the picture", failed);
        const Descriptor reply = duplicateHigh(replyWrite.get(), "the reply pipe", failed);
        const Descriptor pixels = decoding ? duplicateHigh(buffer.get(), "the pixels' memory", failed) : Descriptor();
        if (failed) {
            return failed;
        }
        auto fresh = std::make_unique<HelperProcess>();
        const int placed[] = {picture.get(), reply.get(), pixels.get()};
        fresh->start({decoderExecutable(), std::string(request.kind), request.name, std::to_string(request.width),
                      std::to_string(request.height), std::to_string(getpid())},
                     std::span(placed, decoding ? 3 : 2), failed);
        helper = std::move(fresh);
        return failed;
    }

    // Forked by the fork server, when there is one; false when there is none.
    bool startServed(int replyWrite, std::optional<SetupError>& failed) {
        const int socket = serverSocket();
        if (socket < 0) {
            return false;
        }
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
            failed = SetupError{settingUp("opening the status channel"), errno};
            return false;
        }
        Descriptor channel(ends[0]);
        const Descriptor serversEnd(ends[1]);
        const int given[] = {serversEnd.get(), request.picture, replyWrite, buffer.get()};
        if (!sendToServer(socket, request, std::span(given, buffer.get() >= 0 ? 4 : 3))) {
            forkServer().giveUp(std::string("stopped taking requests (") + std::strerror(errno) + ")");
            return false;
        }
        helper = std::make_unique<ServedChild>(std::move(channel));
        return true;
    }

    DecoderAnswer answerAfter(Ending ending) {
        DecoderAnswer answer = answerAfterEnd(ending);
        answer.peakKilobytes = helper->end().peakKilobytes;
        return answer;
    }

    DecoderAnswer answerAfterEnd(Ending ending) {
        if (ending == Ending::programEnding) {
            return {refusal(stopReason(ending, 0)), {}, true};
        }
        const HelperEnd end = helper->end();
        if (!end.unknown.empty()) {
            return {refusal(end.unknown), {}, false};
        }
        const int status = end.waitStatus;
        if (ending != Ending::exited || WIFSIGNALED(status)) {
            return {refusal(stopReason(ending, status)), {}, false};
        }
        const std::optional<Reply> reply = readReply(replyRead.get());
        if (!reply) {
            return {refusal(WEXITSTATUS(status) != 0 ? stopReason(ending, status) : "the decoder's answer is malformed"),
                    {}, false};
        }
        struct stat space {};
        const bool decoded = request.kind == protocol::decodeRequest && reply->outcome == Outcome::done;
        if (decoded && fstat(buffer.get(), &space) != 0) {
            return {refusal(setupFailure(settingUp("reading the pixels' size"), errno)), {}, false};
        }
        if (const std::optional<std::string> why =
                validateReply(request, *reply, static_cast<std::size_t>(space.st_size))) {
            return {refusal(*why), {}, false};
        }
        if (reply->outcome == Outcome::outOfMemory) {
            return {refusal("the decoder needed more than " + std::to_string(protocol::memoryLimitMB) + " MB"), {},
                    false};
        }
        return decoded ? mapped(*reply) : DecoderAnswer{*reply, {}, false};
    }

    DecoderAnswer mapped(const Reply& reply) {
        const std::size_t size = std::size_t{reply.width} * reply.height * reply.channels;
        void* const address = mmap(nullptr, size, PROT_READ, MAP_SHARED, buffer.get(), 0);
        if (address == MAP_FAILED) {
            return {refusal(setupFailure(settingUp("mapping the pixels"), errno)), {}, false};
        }
        return {reply, DecodedPixels(static_cast<const unsigned char*>(address), size), false};
    }
};

int requestDescriptors() { return serverSocket() >= 0 ? servedRequestDescriptors : freshRequestDescriptors; }

void setDecoderExecutable(const std::string& path) { chosenExecutable() = path; }

void setDecoderServerUsed(bool used) { serverUsed() = used; }

DecodedPixels::DecodedPixels(const unsigned char* data, std::size_t size)
    : mapping(data, Unmapper{size}), length(size) {}

void DecodedPixels::Unmapper::operator()(const unsigned char* data) const {
    munmap(const_cast<unsigned char*>(data), length);
}

DecoderCall::DecoderCall(const DecoderRequest& request) {
    if (programEnding()) {
        answer = DecoderAnswer{refusal(stopReason(Ending::programEnding, 0)), {}, true};
        return;
    }
    running = std::make_unique<Running>();
    running->request = request;
    if (const std::optional<SetupError> failed = running->start()) {
        answer = DecoderAnswer{refusal(setupFailure(failed->step, failed->error)), {}, false};
        running.reset();
    }
}

DecoderCall::~DecoderCall() = default;

DecoderAnswer DecoderCall::takeAnswer() { return std::move(answer).value(); }

// Termination signals are let through only inside the wait, so none is missed
// between the check and the wait.
void awaitAnyCall(std::span<DecoderCall* const> calls) {
    if (calls.empty()) {
        return;
    }
    const auto settle = [calls](auto answerOf) {
        bool any = false;
        for (DecoderCall* call : calls) {
            if (!call->answered()) {
                if (std::optional<DecoderAnswer> answer = answerOf(*call->running)) {
                    call->answer = std::move(answer);
                    call->running.reset();
                }
            }
            any = any || call->answered();
        }
        return any;
    };
    const sigset_t ending = terminationSignals();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &ending, &previous);
    for (;;) {
        const bool answered = settle([](auto& running) -> std::optional<DecoderAnswer> {
            if (running.helper->reapIfEnded()) {
                return running.answerAfter(Ending::exited);
            }
            if (Clock::now() >= running.helper->limit()) {
                running.helper->stop();
                return running.answerAfter(Ending::timedOut);
            }
            return std::nullopt;
        });
        if (answered) {
            break;
        }
        if (programEnding()) {
            settle([](auto& running) -> std::optional<DecoderAnswer> {
                running.helper->stop();
                return running.answerAfter(Ending::programEnding);
            });
            break;
        }
        std::vector<pollfd> watched;
        auto timeout = Clock::duration::max();
        for (DecoderCall* call : calls) {
            const Helper& helper = *call->running->helper;
            timeout = std::min(timeout, helper.limit() - Clock::now());
            if (helper.descriptor() >= 0) {
                watched.push_back({helper.descriptor(), POLLIN, 0});
            } else {
                timeout = std::min<Clock::duration>(timeout, exitCheckPeriod);
            }
        }
        waitWithEventsFlowing(watched, std::max(timeout, Clock::duration::zero()));
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

DecoderAnswer askDecoder(const DecoderRequest& request) {
    DecoderCall call(request);
    DecoderCall* const calls[] = {&call};
    while (!call.answered()) {
        awaitAnyCall(calls);
    }
    return call.takeAnswer();
}

} // namespace ofkit::detail
