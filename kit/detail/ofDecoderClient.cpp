#include "ofDecoderClient.h"

#include "ofWindow.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ofkit::detail {
namespace {

using namespace decoder::protocol;
using Clock = std::chrono::steady_clock;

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
    return (executable.parent_path() / executableName).string();
}

// A descriptor closed with its owner.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
    int get() const { return fd; }

private:
    int fd;
};

// Above the helper's own numbers, so no dup2 into them clobbers another source.
Descriptor duplicateHigh(int fd) { return Descriptor(fcntl(fd, F_DUPFD_CLOEXEC, descriptorCount)); }

struct Channel {
    Descriptor read, write;
};

std::optional<Channel> openChannel() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    Channel channel{Descriptor(ends[0]), Descriptor(ends[1])};
    fcntl(channel.read.get(), F_SETFL, O_NONBLOCK);
    return channel;
}

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// The helper gets the picture, the reply pipe and the pixels' memfd (or nothing) at
// the protocol's numbers, /dev/null for input, output and errors (what it has to say
// comes back in its reply; it may not write a file), no blocked or ignored signal.
pid_t spawnHelper(const std::vector<std::string>& arguments, int picture, int reply, int pixels, int& error) {
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, picture, pictureFd);
    posix_spawn_file_actions_adddup2(&setup.actions, reply, replyFd);
    if (pixels >= 0) {
        posix_spawn_file_actions_adddup2(&setup.actions, pixels, pixelsFd);
    } else {
        posix_spawn_file_actions_addclose(&setup.actions, pixelsFd);
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    char* emptyEnvironment[] = {nullptr};
    pid_t pid = 0;
    error = posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), emptyEnvironment);
    return error == 0 ? pid : -1;
}

enum class Ending { exited, timedOut, programEnding };

// Waits for the helper within the wall-clock limit; termination signals interrupt
// the wait (they are let through only inside ppoll, so none is missed in between).
Ending awaitHelper(pid_t pid) {
    const Descriptor process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    const sigset_t ending = terminationSignals();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &ending, &previous);
    const auto deadline = Clock::now() + std::chrono::seconds(wallLimitSeconds);
    Ending result = Ending::exited;
    while (process.get() >= 0) {
        if (terminationRequested()) {
            result = Ending::programEnding;
            break;
        }
        const auto remaining = deadline - Clock::now();
        if (remaining <= Clock::duration::zero()) {
            result = Ending::timedOut;
            break;
        }
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(remaining);
        const timespec timeout{static_cast<time_t>(seconds.count()),
                               static_cast<long>(std::chrono::nanoseconds(remaining - seconds).count())};
        pollfd exited{process.get(), POLLIN, 0};
        if (ppoll(&exited, 1, &timeout, &previous) > 0) {
            break;
        }
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (result != Ending::exited) {
        kill(pid, SIGKILL);
    }
    return result;
}

int reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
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
    return reply.magic == replyMagic && reply.version == replyVersion && reply.size == sizeof(Reply) && known &&
           reply.messageLength <= sizeof reply.message && reply.noteLength <= sizeof reply.note &&
           std::uint64_t{reply.width} * reply.height <= maxPixels && reply.channels <= maxChannels;
}

std::string stopReason(Ending ending, int status) {
    if (ending == Ending::timedOut) {
        return "the decoder stopped after " + std::to_string(wallLimitSeconds) + " s";
    }
    if (ending == Ending::programEnding) {
        return "the decoder was stopped: the program is ending";
    }
    if (WIFSIGNALED(status)) {
        // The processor-time limit sends SIGXCPU, and SIGKILL a second later.
        const int signal = WTERMSIG(status);
        return signal == SIGXCPU || signal == SIGKILL
                   ? "the decoder stopped after " + std::to_string(cpuLimitSeconds) + " s"
                   : "the decoder crashed (signal " + std::to_string(signal) + ")";
    }
    return "the decoder gave no answer (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
}

// A memfd the helper cannot grow (it may not write files), sized here to the most it
// may hand back; pages it does not touch cost nothing.
Descriptor pixelBuffer(std::size_t limit) {
    Descriptor buffer(memfd_create("tessella-pixels", MFD_CLOEXEC));
    if (buffer.get() >= 0 && ftruncate(buffer.get(), static_cast<off_t>(limit)) != 0) {
        return Descriptor();
    }
    return buffer;
}

// The pixels the reply claims, when they fit in what was handed out.
std::optional<DecodedPixels> mapPixels(const Reply& reply, int buffer) {
    const std::uint64_t size = std::uint64_t{reply.width} * reply.height * reply.channels;
    struct stat status {};
    const bool validChannels = reply.channels == 1 || reply.channels == 3 || reply.channels == 4;
    if (!validChannels || size == 0 || fstat(buffer, &status) != 0 ||
        size > static_cast<std::uint64_t>(status.st_size)) {
        return std::nullopt;
    }
    void* const address = mmap(nullptr, size, PROT_READ, MAP_SHARED, buffer, 0);
    if (address == MAP_FAILED) {
        return std::nullopt;
    }
    return DecodedPixels(static_cast<const unsigned char*>(address), size);
}

DecoderAnswer answerFrom(const DecoderRequest& request, std::optional<Reply> reply, int buffer) {
    if (!reply || !isSound(*reply)) {
        return {failure("the decoder's answer is malformed"), {}};
    }
    if (reply->outcome == Outcome::outOfMemory) {
        return {failure("the decoder needed more than " + std::to_string(memoryLimitMB) + " MB"), {}};
    }
    if (reply->outcome != Outcome::done || request.kind != decodeRequest) {
        return {*reply, {}};
    }
    std::optional<DecodedPixels> pixels = mapPixels(*reply, buffer);
    if (!pixels) {
        return {failure("the decoder's answer is malformed"), {}};
    }
    return {*reply, std::move(*pixels)};
}

} // namespace

void setDecoderExecutable(const std::string& path) { chosenExecutable() = path; }

DecodedPixels::DecodedPixels(const unsigned char* data, std::size_t size)
    : mapping(data, Unmapper{size}), length(size) {}

void DecodedPixels::Unmapper::operator()(const unsigned char* data) const {
    munmap(const_cast<unsigned char*>(data), length);
}

DecoderAnswer askDecoder(const DecoderRequest& request) {
    const bool decoding = request.kind == decodeRequest;
    const Descriptor buffer = decoding ? pixelBuffer(request.pixelLimit) : Descriptor();
    std::optional<Channel> channel = openChannel();
    const Descriptor picture = duplicateHigh(request.picture);
    if (!channel || picture.get() < 0 || (decoding && buffer.get() < 0)) {
        return {failure(std::string("cannot set up the decoder: ") + std::strerror(errno)), {}};
    }
    const Descriptor reply = duplicateHigh(channel->write.get());
    const Descriptor pixels = decoding ? duplicateHigh(buffer.get()) : Descriptor();
    const std::string executable = decoderExecutable();
    int error = 0;
    const pid_t pid = spawnHelper({executable, std::string(request.kind), request.name, std::to_string(request.width),
                                   std::to_string(request.height), std::to_string(getpid())},
                                  picture.get(), reply.get(), pixels.get(), error);
    if (pid < 0) {
        return {failure("cannot start the decoder " + executable + ": " + std::strerror(error)), {}};
    }
    const Ending ending = awaitHelper(pid);
    const int status = reap(pid);
    if (ending != Ending::exited || WIFSIGNALED(status)) {
        return {failure(stopReason(ending, status)), {}};
    }
    const std::optional<Reply> answer = readReply(channel->read.get());
    if (!answer && WEXITSTATUS(status) != 0) {
        return {failure(stopReason(ending, status)), {}};
    }
    return answerFrom(request, answer, buffer.get());
}

} // namespace ofkit::detail
