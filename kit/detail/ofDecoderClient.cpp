#include "ofDecoderClient.h"

#include "ofWindow.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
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

// A function's own: a test may set it while the program's statics are constructed.
std::string& chosenExecutable() {
    static std::string path;
    return path;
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

// What a step that failed with errno `error` tells the user.
std::string setupFailure(const std::string& step, int error) {
    return error == EMFILE || error == ENFILE ? std::string(tooManyFilesOpen) : step + ": " + std::strerror(error);
}

std::string settingUp(const std::string& what) { return "cannot set up the decoder: " + what; }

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

// The descriptors a helper is given at the protocol's numbers.
struct HelperDescriptors {
    int picture = -1;
    int reply = -1;
    int pixels = -1; // -1: none
};

// A started helper, killed and reaped at the latest with its owner. It is waited on
// through its process descriptor where the kernel gives one.
class HelperProcess {
public:
    HelperProcess() = default;
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;
    ~HelperProcess() {
        if (pid > 0 && !reaped) {
            stop();
        }
    }

    // The helper gets its descriptors at the protocol's numbers, /dev/null for input,
    // output and errors (what it has to say comes back in its reply; it may not write
    // a file), no blocked or ignored signal and an empty environment. The errno of a
    // step that failed is kept in `failed`.
    bool start(const std::vector<std::string>& arguments, const HelperDescriptors& given,
               std::optional<SetupError>& failed) {
        SpawnSetup setup;
        const auto step = [&setup](int error) { setup.keep(error); };
        step(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
        step(posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0));
        step(posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0));
        step(posix_spawn_file_actions_adddup2(&setup.actions, given.picture, protocol::pictureFd));
        step(posix_spawn_file_actions_adddup2(&setup.actions, given.reply, protocol::replyFd));
        step(given.pixels >= 0 ? posix_spawn_file_actions_adddup2(&setup.actions, given.pixels, protocol::pixelsFd)
                               : posix_spawn_file_actions_addclose(&setup.actions, protocol::pixelsFd));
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
        char* emptyEnvironment[] = {nullptr};
        if (const int error = posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(),
                                          emptyEnvironment);
            error != 0) {
            pid = -1;
            failed = SetupError{"cannot start the decoder " + arguments.front(), error};
            return false;
        }
        deadline = Clock::now() + std::chrono::seconds(protocol::wallLimitSeconds);
        process = Descriptor(pidfd_open(pid, 0));
        return true;
    }

    // Readable once the helper has ended; -1 when the kernel gives none.
    int descriptor() const { return process.get(); }
    Clock::time_point limit() const { return deadline; }

    // Reaps the helper when it has ended; true once it is reaped.
    bool reapIfEnded() {
        if (!reaped) {
            pid_t ended = 0;
            while ((ended = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
            }
            reaped = ended == pid || (ended < 0 && errno == ECHILD);
        }
        return reaped;
    }

    void stop() {
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
    }

    int exitStatus() const { return status; }

private:
    pid_t pid = -1;
    Descriptor process;
    Clock::time_point deadline{};
    int status = 0;
    bool reaped = false;
};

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
    HelperProcess helper;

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
        const Descriptor picture = duplicateHigh(request.picture, "the picture", failed);
        const Descriptor reply = duplicateHigh(replyWrite.get(), "the reply pipe", failed);
        const Descriptor pixels = decoding ? duplicateHigh(buffer.get(), "the pixels' memory", failed) : Descriptor();
        if (failed) {
            return failed;
        }
        helper.start({decoderExecutable(), std::string(request.kind), request.name, std::to_string(request.width),
                      std::to_string(request.height), std::to_string(getpid())},
                     {picture.get(), reply.get(), pixels.get()}, failed);
        return failed;
    }

    DecoderAnswer answerAfter(Ending ending) {
        if (ending == Ending::programEnding) {
            return {refusal(stopReason(ending, 0)), {}, true};
        }
        const int status = helper.exitStatus();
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

void setDecoderExecutable(const std::string& path) { chosenExecutable() = path; }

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
            if (running.helper.reapIfEnded()) {
                return running.answerAfter(Ending::exited);
            }
            if (Clock::now() >= running.helper.limit()) {
                running.helper.stop();
                return running.answerAfter(Ending::timedOut);
            }
            return std::nullopt;
        });
        if (answered) {
            break;
        }
        if (programEnding()) {
            settle([](auto& running) -> std::optional<DecoderAnswer> {
                running.helper.stop();
                return running.answerAfter(Ending::programEnding);
            });
            break;
        }
        std::vector<pollfd> watched;
        auto timeout = Clock::duration::max();
        for (DecoderCall* call : calls) {
            const HelperProcess& helper = call->running->helper;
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
