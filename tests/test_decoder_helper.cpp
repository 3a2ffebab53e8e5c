// The decoder helper as the kit starts it: its confinement and limits proven by
// trying (a probe applies the helper's confinement, then attempts what it must not),
// and the real helper answering through the protocol.
#include "detail/ofDecoderClient.h"
#include "fixtures.h"
#include "sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>
// glibc 2.36 declares it without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace decoder::protocol;
using ofkit::detail::askDecoder;
using ofkit::detail::DecoderAnswer;
using ofkit::detail::setDecoderExecutable;

// Every test asks the helper built beside these tests unless it says otherwise.
class HelperEnvironment : public testing::Environment {
    void SetUp() override { setDecoderExecutable(TESSELLA_DECODER); }
};
testing::Environment* const helperEnvironment = testing::AddGlobalTestEnvironment(new HelperEnvironment);

// Asks about the file at `path` as the kit does: through a descriptor opened here.
DecoderAnswer askAbout(const std::string& path, ofkit::detail::DecoderRequest request) {
    request.picture = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const DecoderAnswer answer = askDecoder(request);
    close(request.picture);
    return answer;
}

// The processes this one left behind: a child not reaped, or any but the decoder's
// fork server waiting for requests, and any helper the server has not reaped.
std::vector<std::string> leftBehind() {
    std::vector<std::string> found;
    for (const std::string& child : childProcesses(std::to_string(getpid()))) {
        std::ifstream status("/proc/" + child + "/stat");
        const std::string line((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
        if (line.find(") Z") != std::string::npos || !isForkServer(child)) {
            found.push_back(child);
        }
        for (const std::string& helper : childProcesses(child)) {
            found.push_back(helper + " below " + child);
        }
    }
    return found;
}

const std::string killedByFilter = "the decoder crashed (signal " + std::to_string(SIGSYS) + ")";

// A readable descriptor that is not a picture; each probe gets its own.
class ProbeRun : public testing::Test {
protected:
    void SetUp() override { setDecoderExecutable(TESSELLA_DECODER_PROBE); }
    void TearDown() override { setDecoderExecutable(TESSELLA_DECODER); }

    DecoderAnswer ask(const std::string& action, int picture) { return askDecoder({action, picture, "probe.png"}); }
    DecoderAnswer ask(const std::string& action) {
        writeTextFile(file, "some bytes");
        return askAbout(file, {action, -1, "probe.png"});
    }

    TempDir temp;
    const std::string file = temp.file("bytes");
};

// The probes below, as the helpers, are the fork server's children.
TEST_F(ProbeRun, IsForkedByItsServer) { EXPECT_EQ(messageOf(ask("parent").reply), "forked by the server"); }

// Without its server, each request starts a helper of its own, after one warning.
TEST_F(ProbeRun, WithoutItsServerEachRequestStartsAFreshProbe) {
    const std::string refusingServer = temp.file("no-server");
    writeTextFile(refusingServer, "#!/bin/sh\n[ \"$1\" = server ] && exit 1\nexec '" +
                                      std::string(TESSELLA_DECODER_PROBE) + "' \"$@\"\n");
    std::filesystem::permissions(refusingServer, std::filesystem::perms::owner_all);
    setDecoderExecutable(refusingServer);
    testing::internal::CaptureStdout();
    const DecoderAnswer first = ask("parent");
    const DecoderAnswer second = ask("open");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[warning] ofImage: the decoder's fork server did not start; each request starts a decoder of its own\n");
    EXPECT_EQ(messageOf(first.reply), "started by the program");
    EXPECT_EQ(messageOf(second.reply), killedByFilter);
    EXPECT_TRUE(leftBehind().empty());
}

// A fork server that stops answering (here, stopped by a signal) is given up within
// its time to answer, killed and reaped, and later requests start probes of their own.
TEST_F(ProbeRun, StoppedServerIsGivenUpAndRequestsStartTheirOwn) {
    const std::string ownServer = temp.file("stopping-server"); // given up for this name alone
    writeTextFile(ownServer, "#!/bin/sh\nexec '" + std::string(TESSELLA_DECODER_PROBE) + "' \"$@\"\n");
    std::filesystem::permissions(ownServer, std::filesystem::perms::owner_all);
    setDecoderExecutable(ownServer);
    ASSERT_EQ(messageOf(ask("parent").reply), "forked by the server");
    const std::vector<std::string> servers = childProcesses(std::to_string(getpid()));
    ASSERT_EQ(servers.size(), 1u);
    ASSERT_TRUE(isForkServer(servers.front()));
    const pid_t server = std::stoi(servers.front());
    ASSERT_EQ(kill(server, SIGSTOP), 0);
    writeTextFile(file, "some bytes");
    const int picture = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    testing::internal::CaptureStdout();
    // Abandoned at once: its helper is stopped, which the server must answer.
    auto abandoned = std::async(std::launch::async, [picture] {
        const ofkit::detail::DecoderCall call({"parent", picture, "probe.png"});
    });
    const bool endedInTime = abandoned.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    kill(server, SIGCONT); // so that a wait without a deadline ends too
    abandoned.wait();
    close(picture);
    const std::string warned = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(endedInTime);
    EXPECT_EQ(warned, "[warning] ofImage: the decoder's fork server did not answer within 3 s; each request starts a "
                      "decoder of its own\n");
    EXPECT_EQ(messageOf(ask("parent").reply), "started by the program");
    EXPECT_TRUE(leftBehind().empty()); // the server killed and reaped
}

TEST_F(ProbeRun, ConfinedProbeStillReadsItsPictureAndReplies) {
    for (const char* attempt : {"read", "stat-picture"}) {
        const DecoderAnswer answer = ask(attempt);
        EXPECT_EQ(answer.reply.outcome, Outcome::done) << attempt << ": " << messageOf(answer.reply);
    }
}

// Inherited descriptors are left at the lowest free number and at the highest the
// open-file limit allows; the probe looks at every number up to that limit.
TEST_F(ProbeRun, HoldsOnlyItsDescriptorsAndNoEnvironment) {
    const int stray = open(file.c_str(), O_CREAT | O_RDONLY, 0600); // not close-on-exec
    ASSERT_GE(stray, 0);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const int highestStray = dup2(stray, static_cast<int>(limit.rlim_cur - 1));
    ASSERT_GE(highestStray, 0);
    setenv("TESSELLA_PROBE_SECRET", "1", 1);
    const DecoderAnswer answer = ask("inventory");
    unsetenv("TESSELLA_PROBE_SECRET");
    close(highestStray);
    close(stray);
    EXPECT_EQ(messageOf(answer.reply), std::string(decoder::standardErrorKept ? "descriptors 2 3 4" : "descriptors 3 4") +
                                           "; environment empty");
}

struct Forbidden {
    const char* attempt;
    const char* outcome; // the kill by the filter, or the error the call gave
};

void PrintTo(const Forbidden& forbidden, std::ostream* out) { *out << forbidden.attempt; }

class ForbiddenAttempt : public ProbeRun, public testing::WithParamInterface<Forbidden> {};

TEST_P(ForbiddenAttempt, KillsTheProbeOrFails) {
    const DecoderAnswer answer = ask(GetParam().attempt);
    EXPECT_EQ(answer.reply.outcome, Outcome::failed);
    EXPECT_EQ(messageOf(answer.reply), GetParam().outcome);
}

// A write elsewhere fails rather than kills: libraries print warnings.
INSTANTIATE_TEST_SUITE_P(
    Confinement, ForbiddenAttempt,
    testing::Values(Forbidden{"open", killedByFilter.c_str()}, Forbidden{"socket", killedByFilter.c_str()},
                    Forbidden{"execve", killedByFilter.c_str()}, Forbidden{"kill-parent", killedByFilter.c_str()},
                    Forbidden{"map-executable", killedByFilter.c_str()},
                    Forbidden{"pwrite-picture", killedByFilter.c_str()},
                    Forbidden{"stat-path", "Operation not permitted"},
                    Forbidden{"stat-path-as-descriptor", "Operation not permitted"},
                    Forbidden{"write-other", "Bad file descriptor"}),
    [](const auto& info) { return caseName(info.param.attempt); });

TEST_F(ProbeRun, CrashIsReportedWithItsSignal) {
    const DecoderAnswer answer = ask("crash");
    EXPECT_EQ(answer.reply.outcome, Outcome::failed);
    EXPECT_EQ(messageOf(answer.reply), "the decoder crashed (signal " + std::to_string(SIGSEGV) + ")");
}

TEST_F(ProbeRun, AllocationOverTheMemoryLimitFails) {
    const DecoderAnswer answer = ask("allocate");
    EXPECT_EQ(answer.reply.outcome, Outcome::failed);
    EXPECT_EQ(messageOf(answer.reply), "Cannot allocate memory");
}

// On a busy machine the wall-clock limit can come first.
TEST_F(ProbeRun, BusyHelperIsStoppedAtAFixedLimit) {
    const std::string message(messageOf(ask("spin").reply));
    EXPECT_TRUE(message == "the decoder stopped after " + std::to_string(cpuLimitSeconds) + " s" ||
                message == "the decoder stopped after " + std::to_string(wallLimitSeconds) + " s")
        << message;
}

// Pixels of another size than asked for are refused, not rescaled by the kit.
TEST_F(ProbeRun, DecodeOfAnotherSizeThanAskedIsRefused) {
    writeTextFile(file, "some bytes");
    const DecoderAnswer answer = askAbout(file, {decodeRequest, -1, "probe.png", 16, 8, 16 * 8 * maxChannels});
    EXPECT_EQ(answer.reply.outcome, Outcome::failed);
    EXPECT_EQ(messageOf(answer.reply), "the decoder gave 17x8 pixels where 16x8 were asked for");
    EXPECT_EQ(answer.pixels.data(), nullptr);
}

#ifdef TESSELLA_OLD_KERNEL
// These tests are linked with stand-ins for a kernel without pidfd_open or close_range.
TEST(OldKernel, HasNeitherProcessDescriptorsNorCloseRange) {
    EXPECT_EQ(pidfd_open(getpid(), 0), -1);
    EXPECT_EQ(close_range(100, 200, 0), -1);
}
#endif

// A read that never returns: the wall-clock limit ends it, and the probe is reaped.
TEST_F(ProbeRun, BlockedHelperIsKilledAtTheWallClockLimit) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const DecoderAnswer answer = ask("read", ends[0]);
    close(ends[0]);
    close(ends[1]);
    EXPECT_EQ(messageOf(answer.reply), "the decoder stopped after " + std::to_string(wallLimitSeconds) + " s");
    EXPECT_EQ(leftBehind(), std::vector<std::string>()); // no helper left, not even a zombie
}

#ifdef TESSELLA_SERVER_USER
// Killed, the program takes its fork server along, and the server its helpers.
TEST(DecoderServer, EndsWithItsProgramAndTakesItsHelpersAlong) {
    int output[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    const pid_t program = fork();
    if (program == 0) {
        dup2(output[1], STDOUT_FILENO);
        execl(TESSELLA_SERVER_USER, TESSELLA_SERVER_USER, TESSELLA_DECODER_PROBE, nullptr);
        _exit(EXIT_FAILURE);
    }
    close(output[1]);
    pid_t server = 0, probe = 0;
    FILE* const told = fdopen(output[0], "r");
    ASSERT_EQ(std::fscanf(told, "%d %d", &server, &probe), 2);
    std::fclose(told);
    pollfd ends[] = {{pidfd_open(server, 0), POLLIN, 0}, {pidfd_open(probe, 0), POLLIN, 0}};
    ASSERT_GE(ends[0].fd, 0);
    ASSERT_GE(ends[1].fd, 0);
    kill(program, SIGKILL);
    waitpid(program, nullptr, 0);
    for (pollfd& end : ends) {
        EXPECT_EQ(poll(&end, 1, -1), 1);
        close(end.fd);
    }
}
#endif

// A request the server cannot read (here, a wrong magic number) is answered on its
// status channel as a child that could not be started, and the server goes on.
TEST(DecoderServer, AnswersARequestItCannotReadOnItsStatusChannel) {
    int server[2], status[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, server), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, status), 0);
    const pid_t process = fork();
    if (process == 0) {
        dup2(server[1], serverFd);
        execl(TESSELLA_DECODER, TESSELLA_DECODER, std::string(serverMode).c_str(),
              std::to_string(getppid()).c_str(), nullptr);
        _exit(EXIT_FAILURE);
    }
    close(server[1]);
    std::uint32_t ready = 0;
    ASSERT_EQ(recv(server[0], &ready, sizeof ready, 0), static_cast<ssize_t>(sizeof ready));
    ASSERT_EQ(ready, serverReady);
    const auto sendRequest = [&](const ServerRequest& request) {
        iovec part{const_cast<ServerRequest*>(&request), sizeof request};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* const header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &status[1], sizeof(int));
        return sendmsg(server[0], &message, 0) == static_cast<ssize_t>(sizeof request);
    };
    ServerRequest unreadable;
    unreadable.magic = 0;
    ASSERT_TRUE(sendRequest(unreadable));
    close(status[1]); // the server's copy is the one left: without an answer, the channel just ends
    ChildEnd end;
    ASSERT_EQ(recv(status[0], &end, sizeof end, 0), static_cast<ssize_t>(sizeof end));
    EXPECT_EQ(end.magic, serverMagic);
    EXPECT_EQ(end.forkError, EPROTO);
    close(server[0]); // the server ends when its socket closes
    int waitStatus = -1;
    ASSERT_EQ(waitpid(process, &waitStatus, 0), process);
    EXPECT_TRUE(WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == EXIT_SUCCESS) << waitStatus;
    close(status[0]);
}

TEST(DecoderHelper, MissingExecutableIsReported) {
    setDecoderExecutable("/nonexistent/tessella-decode");
    const DecoderAnswer answer = askDecoder({headerRequest, STDIN_FILENO, "x.png"});
    setDecoderExecutable(TESSELLA_DECODER);
    EXPECT_EQ(answer.reply.outcome, Outcome::failed);
    EXPECT_EQ(messageOf(answer.reply).rfind("cannot start the decoder /nonexistent/tessella-decode: ", 0), 0u);
}

// Under a limit on processes that leaves none to start (for a user other than root,
// whom the limit does not bind), the failure names the limit.
TEST(DecoderHelper, ProcessLimitReachedIsNamed) {
    int told[2];
    ASSERT_EQ(pipe2(told, O_CLOEXEC), 0);
    const pid_t limited = fork();
    if (limited == 0) {
        const rlimit none{0, 0};
        const bool bound = (geteuid() != 0 || (setgid(65534) == 0 && setuid(65534) == 0)) &&
                           setrlimit(RLIMIT_NPROC, &none) == 0;
        const std::string message =
            bound ? std::string(messageOf(askDecoder({headerRequest, STDIN_FILENO, "x.png"}).reply)) : "not bound";
        _exit(write(told[1], message.data(), message.size()) == static_cast<ssize_t>(message.size()) ? 0 : 1);
    }
    close(told[1]);
    std::string message(512, '\0');
    const ssize_t got = read(told[0], message.data(), message.size());
    close(told[0]);
    waitpid(limited, nullptr, 0);
    message.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    EXPECT_EQ(message, "cannot start the decoder " + std::string(TESSELLA_DECODER) +
                           ": the limit of 0 processes per user (ulimit -u) was reached");
}

struct HeaderCase {
    const char* file;
    int width, height;
};

class HelperHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(HelperHeader, GivesFormatAndClaimedSize) {
    TempDir temp;
    const std::string path = temp.file(GetParam().file);
    writeSolidPicture(path, GetParam().width, GetParam().height, {10, 20, 30});
    const DecoderAnswer answer = askAbout(path, {headerRequest, -1, GetParam().file});
    ASSERT_EQ(answer.reply.outcome, Outcome::done) << messageOf(answer.reply);
    EXPECT_EQ(answer.reply.width, static_cast<unsigned>(GetParam().width));
    EXPECT_EQ(answer.reply.height, static_cast<unsigned>(GetParam().height));
}

INSTANTIATE_TEST_SUITE_P(Formats, HelperHeader,
                         testing::Values(HeaderCase{"a.png", 7, 5}, HeaderCase{"a.jpg", 9, 4},
                                         HeaderCase{"a.tif", 3, 8}),
                         [](const auto& info) { return caseName(info.param.file); });

TEST(DecoderHelper, TextFileIsNotAPicture) {
    TempDir temp;
    const std::string path = temp.file("notes.png");
    writeTextFile(path, "not a picture");
    const DecoderAnswer answer = askAbout(path, {headerRequest, -1, "notes.png"});
    EXPECT_EQ(answer.reply.outcome, Outcome::failed);
}

} // namespace

namespace {

// Corners differ in every channel, so a flip, a mirror or blue-first order shows.
std::array<unsigned char, 4> cornerColour(int x, int y) {
    return {static_cast<unsigned char>(10 + 120 * x), static_cast<unsigned char>(20 + 200 * y),
            static_cast<unsigned char>(240 - 60 * x - 80 * y), 255};
}

// An uncompressed 32-bit DDS of the corner colours, 3 x 2, rows top first in BGRA.
void writeDds(const std::string& path) {
    std::vector<unsigned char> bytes = {'D', 'D', 'S', ' '};
    for (const std::uint32_t field : {124u, 0x100Fu, 2u, 3u, 12u, 0u, 0u}) { // size, flags, height, width, pitch
        appendLittle32(bytes, field);
    }
    bytes.resize(bytes.size() + 11 * 4); // reserved
    for (const std::uint32_t field : {32u, 0x41u, 0u, 32u, 0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u}) {
        appendLittle32(bytes, field); // pixel format: RGB with alpha
    }
    appendLittle32(bytes, 0x1000); // a texture
    bytes.resize(128);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            const auto c = cornerColour(x, y);
            bytes.insert(bytes.end(), {c[2], c[1], c[0], c[3]});
        }
    }
    writeBytes(path, bytes);
}

// An uncompressed SGI picture of the corner colours: a 512-byte header, then each
// channel's rows bottom first.
void writeSgi(const std::string& path) {
    std::vector<unsigned char> bytes = {0x01, 0xDA, 0, 1, 0, 3, 0, 3, 0, 2, 0, 3, 0, 0, 0, 0, 0, 0, 0, 255};
    bytes.resize(512);
    for (int channel = 0; channel < 3; ++channel) {
        for (int y = 1; y >= 0; --y) {
            for (int x = 0; x < 3; ++x) {
                bytes.push_back(cornerColour(x, y)[channel]);
            }
        }
    }
    writeBytes(path, bytes);
}

// 1 bit per pixel, a set bit white: rows 101 and 010.
void writeWbmp(const std::string& path) { writeBytes(path, {0, 0, 3, 2, 0xA0, 0x40}); }

// 1 bit per pixel, least significant first, a set bit black: rows 101 and 010.
void writeXbm(const std::string& path) {
    writeTextFile(path, "#define a_width 3\n#define a_height 2\nstatic char a_bits[] = {\n  0x05, 0x02 };\n");
}

void writeCorners(const std::string& path) { writePicture(path, 3, 2, 3, cornerColour); }

// The corner colours as 3 x 2 flat blocks, which survive lossy formats.
void writeCornerBlocks(const std::string& path, int w, int h) {
    writePicture(path, w, h, 3, [&](int x, int y) { return cornerColour(x * 3 / w, y * 2 / h); });
}

// JPEG 2000 needs a few dozen pixels.
void writeSmallCornerBlocks(const std::string& path) { writeCornerBlocks(path, 60, 40); }

// Lossy WebP (FreeImage's default, as ImageMagick's) at sizes libwebp may decode with
// worker threads.
void writeCameraSizeWebp(const std::string& path) { writeCornerBlocks(path, 4000, 3000); }
void writeScreenSizeWebp(const std::string& path) { writeCornerBlocks(path, 1024, 768); }

struct FormatCase {
    const char* file;
    void (*write)(const std::string&);
    unsigned width, height;
    std::array<int, 3> first, last; // top-left and bottom-right, red first
    int tolerance;                  // for lossy formats
};

void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.file; }

class EveryFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(EveryFormat, DecodesThroughTheHelperToSizeAndCornerPixels) {
    const FormatCase& c = GetParam();
    TempDir temp;
    const std::string path = temp.file(c.file);
    c.write(path);
    const DecoderAnswer answer = askAbout(path, {decodeRequest, -1, c.file, 0, 0, c.width * c.height * maxChannels});
    ASSERT_EQ(answer.reply.outcome, Outcome::done) << messageOf(answer.reply);
    ASSERT_EQ(answer.reply.width, c.width);
    ASSERT_EQ(answer.reply.height, c.height);
    ASSERT_GE(answer.reply.channels, 3u);
    const unsigned char* first = answer.pixels.data();
    const unsigned char* last = first + (c.width * c.height - 1) * answer.reply.channels;
    for (int channel = 0; channel < 3; ++channel) {
        EXPECT_NEAR(first[channel], c.first[channel], c.tolerance) << "channel " << channel;
        EXPECT_NEAR(last[channel], c.last[channel], c.tolerance) << "channel " << channel;
    }
}

constexpr std::array<int, 3> topLeft = {10, 20, 240}, bottomRight = {250, 220, 40};
constexpr std::array<int, 3> white = {255, 255, 255}, black = {0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Formats, EveryFormat,
    testing::Values(FormatCase{"a.dds", writeDds, 3, 2, topLeft, bottomRight, 0},
                    FormatCase{"a.sgi", writeSgi, 3, 2, topLeft, bottomRight, 0},
                    FormatCase{"a.xpm", writeCorners, 3, 2, topLeft, bottomRight, 0},
                    FormatCase{"a.j2k", writeSmallCornerBlocks, 60, 40, topLeft, bottomRight, 40},
                    FormatCase{"a.jp2", writeSmallCornerBlocks, 60, 40, topLeft, bottomRight, 40},
                    FormatCase{"screen.webp", writeScreenSizeWebp, 1024, 768, topLeft, bottomRight, 8},
                    FormatCase{"camera.webp", writeCameraSizeWebp, 4000, 3000, topLeft, bottomRight, 8},
                    FormatCase{"a.wbmp", writeWbmp, 3, 2, white, black, 0},
                    FormatCase{"a.xbm", writeXbm, 3, 2, black, white, 0}),
    [](const auto& info) { return caseName(info.param.file); });

TEST(DecoderHelper, RescalesBeforeHandingPixelsBack) {
    TempDir temp;
    const std::string path = temp.file("big.png");
    writeSolidPicture(path, 300, 200, {200, 100, 50});
    const DecoderAnswer answer = askAbout(path, {decodeRequest, -1, "big.png", 30, 20, 30 * 20 * maxChannels});
    ASSERT_EQ(answer.reply.outcome, Outcome::done) << messageOf(answer.reply);
    EXPECT_EQ(answer.reply.width, 30u);
    EXPECT_EQ(answer.reply.height, 20u);
    EXPECT_EQ(answer.pixels.size(), 30u * 20u * answer.reply.channels);
    EXPECT_EQ(answer.pixels.data()[0], 200);
}

// Little CMS under the confinement: the picture converted to sRGB as ImageMagick
// converts it, and a profile it refuses reported in the reply's note.
TEST(DecoderHelper, ConvertsAColourProfileToSrgbOrSaysWhyNot) {
    const std::string fixtures = TESSELLA_TEST_DATA "/colour", name = "swapped-red-green.png";
    const Bytes reference = readBytes(fixtures + "/" + name + ".rgb");
    const DecoderAnswer converted = askAbout(fixtures + "/" + name, {decodeRequest, -1, name, 0, 0, 224 * 160 * 4});
    ASSERT_EQ(converted.reply.outcome, Outcome::done) << messageOf(converted.reply);
    ASSERT_EQ(converted.pixels.size(), reference.size());
    EXPECT_EQ(noteOf(converted.reply), "");
    for (std::size_t i = 0; i < reference.size(); ++i) {
        ASSERT_NEAR(converted.pixels.data()[i], reference[i], 2) << "byte " << i;
    }

    TempDir temp;
    const std::string refused = temp.file("refused.png");
    Bytes profile = colourProfileOf(fixtures + "/adobe-rgb.jpg");
    profile.resize(200); // the tag table cut short
    writeBytes(refused, withPngColourProfile(readBytes(fixtures + "/" + name), profile));
    const DecoderAnswer answer = askAbout(refused, {decodeRequest, -1, name, 0, 0, 224 * 160 * 4});
    ASSERT_EQ(answer.reply.outcome, Outcome::done) << messageOf(answer.reply);
    EXPECT_TRUE(noteOf(answer.reply).starts_with("its colour profile could not be used")) << noteOf(answer.reply);
}

// The space handed out bounds what may come back.
TEST(DecoderHelper, PixelsLargerThanTheSpaceGivenAreRefused) {
    TempDir temp;
    const std::string path = temp.file("a.png");
    writeSolidPicture(path, 30, 20, {1, 2, 3});
    const DecoderAnswer answer = askAbout(path, {decodeRequest, -1, "a.png", 0, 0, 30 * 20});
    EXPECT_EQ(answer.reply.outcome, Outcome::failed);
    EXPECT_EQ(answer.pixels.data(), nullptr);
}

} // namespace

namespace {

// Smooth gradients, as in a photograph's sky, quick to encode at any size.
std::array<unsigned char, 4> gradientAt(int x, int y) {
    return {static_cast<unsigned char>(x / 8), static_cast<unsigned char>(y / 6), static_cast<unsigned char>(x ^ y),
            255};
}

// Bytes of an odd mix, the length of a raw frame from a camera that LibRaw knows by
// its file size alone: 786,432 bytes are 1024 x 768 8-bit Bayer samples.
void writeCameraRaw(const std::string& path) {
    std::vector<unsigned char> samples(786432);
    std::uint32_t state = 1;
    for (unsigned char& sample : samples) {
        state = state * 1103515245 + 12345;
        sample = static_cast<unsigned char>(state >> 16);
    }
    writeBytes(path, samples);
}

// A committed fixture (tests/data), by its name.
std::string dataFile(const std::string& name) { return std::string(TESSELLA_TEST_DATA) + "/" + name; }

struct LargeCase {
    const char* file; // made here, or a committed fixture (tests/data) for formats FreeImage cannot write
    int saveFlags;    // FreeImage's, for the format of the file's extension; or committedFixture
    unsigned width, height;
};

constexpr int committedFixture = -1;

void PrintTo(const LargeCase& c, std::ostream* out) { *out << c.file; }

class LargePicture : public testing::TestWithParam<LargeCase> {};

// Decoders that start worker threads for large pictures would be killed by the
// helper's filter: every decoder FreeImage links must decode single-threaded.
TEST_P(LargePicture, DecodesWithinTheConfinement) {
    const LargeCase& c = GetParam();
    TempDir temp;
    const std::string name = std::filesystem::path(c.file).filename();
    std::string path = temp.file(name);
    if (c.saveFlags == committedFixture) {
        path = dataFile(c.file);
    } else if (std::string_view(c.file).ends_with(".raw")) {
        writeCameraRaw(path);
    } else {
        writePicture(path, static_cast<int>(c.width), static_cast<int>(c.height), 3, gradientAt, c.saveFlags);
    }
    const DecoderAnswer answer = askAbout(path, {decodeRequest, -1, name, 0, 0, c.width * c.height * maxChannels});
    ASSERT_EQ(answer.reply.outcome, Outcome::done) << messageOf(answer.reply);
    EXPECT_EQ(answer.reply.width, c.width);
    EXPECT_EQ(answer.reply.height, c.height);
}

INSTANTIATE_TEST_SUITE_P(
    EveryDecoder, LargePicture,
    testing::Values(LargeCase{"lossy.webp", WEBP_DEFAULT, 2000, 1500},
                    LargeCase{"lossless.webp", WEBP_LOSSLESS, 1024, 768}, LargeCase{"a.jp2", JP2_DEFAULT, 2000, 1500},
                    LargeCase{"a.j2k", J2K_DEFAULT, 2000, 1500}, LargeCase{"a.exr", EXR_DEFAULT, 2000, 1500},
                    LargeCase{"a.hdr", HDR_DEFAULT, 2000, 1500}, LargeCase{"a.tif", TIFF_DEFAULT, 2000, 1500},
                    LargeCase{"a.png", PNG_DEFAULT, 2000, 1500}, LargeCase{"a.jpg", JPEG_DEFAULT, 2000, 1500},
                    LargeCase{"a.raw", RAW_DEFAULT, 1024, 768},
                    LargeCase{"heif/large.heic", committedFixture, 3000, 2000},
                    LargeCase{"heif/large.avif", committedFixture, 3000, 2000},
                    LargeCase{"jxl-large-lossy.jxl", committedFixture, 3000, 2000},
                    LargeCase{"jxl-large-lossless.jxl", committedFixture, 3000, 2000}),
    [](const auto& info) { return caseName(info.param.file); });

} // namespace

namespace {

// A PNG whose 200 zTXt chunks each inflate to 7.9 MB of text (1.6 MB on disk).
void writeTextBombPng(const std::string& path) {
    writeSolidPicture(path, 256, 128, {40, 80, 120});
    std::ifstream file(path, std::ios::binary);
    std::vector<unsigned char> png((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::vector<unsigned char> text(7900000, ' ');
    std::vector<unsigned char> chunk = {'z', 'T', 'X', 't', 'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
    uLongf packedSize = compressBound(text.size());
    std::vector<unsigned char> packed(packedSize);
    compress(packed.data(), &packedSize, text.data(), text.size());
    chunk.insert(chunk.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packedSize));
    std::vector<unsigned char> framed;
    const auto dataSize = static_cast<std::uint32_t>(chunk.size() - 4);
    for (int shift = 24; shift >= 0; shift -= 8) {
        framed.push_back(static_cast<unsigned char>(dataSize >> shift));
    }
    framed.insert(framed.end(), chunk.begin(), chunk.end());
    const auto crc = static_cast<std::uint32_t>(crc32(0, chunk.data(), static_cast<uInt>(chunk.size())));
    for (int shift = 24; shift >= 0; shift -= 8) {
        framed.push_back(static_cast<unsigned char>(crc >> shift));
    }
    constexpr std::ptrdiff_t afterHeader = 8 + 25; // the signature, then IHDR
    for (int copy = 0; copy < 200; ++copy) {
        png.insert(png.begin() + afterHeader, framed.begin(), framed.end());
    }
    writeBytes(path, png);
}

void writeHeifClaimingTooMuch(const std::string& path) {
    writeBytes(path, heifClaiming(readBytes(dataFile("heif/plasma.heic")), 65000, 65000));
}

void writeTruncatedAvif(const std::string& path) {
    Bytes avif = readBytes(dataFile("heif/plasma.avif"));
    avif.resize(avif.size() / 2);
    writeBytes(path, avif);
}

struct HostileCase {
    const char* file;
    void (*write)(const std::string&);
    std::vector<std::string> reasons; // any of them; a busy machine may reach the wall-clock limit first
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.file; }

const std::string cpuStop = "the decoder stopped after " + std::to_string(cpuLimitSeconds) + " s";
const std::string wallStop = "the decoder stopped after " + std::to_string(wallLimitSeconds) + " s";
const std::string memoryStop = "the decoder needed more than " + std::to_string(memoryLimitMB) + " MB";

class HostileFile : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileFile, CostsOneReasonedFailure) {
    TempDir temp;
    const std::string path = temp.file(GetParam().file);
    GetParam().write(path);
    const DecoderAnswer answer = askAbout(path, {decodeRequest, -1, GetParam().file, 0, 0, maxPixels * maxChannels});
    EXPECT_EQ(answer.reply.outcome, Outcome::failed);
    EXPECT_NE(std::find(GetParam().reasons.begin(), GetParam().reasons.end(), messageOf(answer.reply)),
              GetParam().reasons.end())
        << messageOf(answer.reply);
    EXPECT_EQ(leftBehind(), std::vector<std::string>());
}

void writeJxlOverTheLimit(const std::string& path) { writeJxlClaiming(path, 20000, 10000); }

// A JPEG XL cut off halfway through its picture.
void writeJxlCutShort(const std::string& path) {
    Bytes bytes = readBytes(dataFile("jxl-lossless.jxl"));
    bytes.resize(bytes.size() / 2);
    writeBytes(path, bytes);
}

// FreeImage's PICT reader never returns on a file that is not one.
INSTANTIATE_TEST_SUITE_P(Limits, HostileFile,
                         testing::Values(HostileCase{"x.pct", writeTextAsPict, {cpuStop, wallStop}},
                                         HostileCase{"bomb.dds", writeDdsBomb, {memoryStop}},
                                         HostileCase{"huge.heic", writeHeifClaimingTooMuch, {overLimit(65000, 65000)}},
                                         HostileCase{"huge.jxl", writeJxlOverTheLimit, {overLimit(20000, 10000)}},
                                         HostileCase{"cut.jxl", writeJxlCutShort, {"the JPEG XL file is cut short"}}),
                         [](const auto& info) { return caseName(info.param.file); });

// The header alone refuses the size as well, whatever the file's name.
TEST(DecoderLimits, JpegXlClaimingTooManyPixelsIsRefusedFromItsHeader) {
    TempDir temp;
    const std::string path = temp.file("huge.png");
    writeJxlClaiming(path, 20000, 10000);
    const DecoderAnswer answer = askAbout(path, {headerRequest, -1, "huge.png"});
    EXPECT_EQ(answer.reply.outcome, Outcome::failed);
    EXPECT_EQ(messageOf(answer.reply), overLimit(20000, 10000));
}

// 40 frames, the first smooth and the others noise: with the second half of the file
// gone, the first frame still comes back, so nothing after it was read.
TEST(DecoderLimits, JpegXlAnimationCostsItsFirstFrameAlone) {
    TempDir temp;
    const std::string path = temp.file("frames.jxl");
    Bytes bytes = readBytes(dataFile("jxl-frames.jxl"));
    bytes.resize(bytes.size() / 2);
    writeBytes(path, bytes);
    const DecoderAnswer answer = askAbout(path, {decodeRequest, -1, "frames.jxl", 0, 0, 64 * 48 * maxChannels});
    ASSERT_EQ(answer.reply.outcome, Outcome::done) << messageOf(answer.reply);
    EXPECT_EQ(answer.reply.width, 64u);
    EXPECT_EQ(answer.reply.height, 48u);
    const Bytes firstFrame = readBytes(dataFile("jxl-frames.rgba"));
    ASSERT_EQ(answer.pixels.size(), firstFrame.size());
    EXPECT_TRUE(std::equal(firstFrame.begin(), firstFrame.end(), answer.pixels.data()));
}

// libheif's own words, which change with its version, say why. Its header is whole:
// libheif 1.15 refuses it for the data missing after it, later versions read that only
// to decode.
TEST(DecoderHelper, TruncatedAvifFailsWithLibheifsReason) {
    TempDir temp;
    const std::string path = temp.file("cut.avif");
    writeTruncatedAvif(path);
    const DecoderAnswer header = askAbout(path, {headerRequest, -1, "cut.avif"});
    if (header.reply.outcome == Outcome::done) {
        EXPECT_EQ(header.reply.width, 224u);
        EXPECT_EQ(header.reply.height, 160u);
    } else {
        EXPECT_TRUE(messageOf(header.reply).starts_with("libheif: ")) << messageOf(header.reply);
    }
    const DecoderAnswer decoded = askAbout(path, {decodeRequest, -1, "cut.avif", 0, 0, maxPixels * maxChannels});
    EXPECT_EQ(decoded.reply.outcome, Outcome::failed);
    EXPECT_TRUE(messageOf(decoded.reply).starts_with("libheif: ")) << messageOf(decoded.reply);
}

// Sparse: 100 GB long, no block on the disk.
TEST(DecoderLimits, FileLargerThanTheAddressSpaceIsTooLargeToRead) {
    TempDir temp;
    const std::string path = temp.file("huge.png");
    writeBytes(path, {pngSignature.begin(), pngSignature.end()});
    std::filesystem::resize_file(path, std::uintmax_t{100} << 30);
    for (const std::string_view request : {headerRequest, decodeRequest}) {
        const DecoderAnswer answer = askAbout(path, {request, -1, "huge.png", 0, 0, 4});
        EXPECT_EQ(answer.reply.outcome, Outcome::failed) << request;
        EXPECT_EQ(messageOf(answer.reply), "too large to read (100 GB)") << request;
    }
}

TEST(DecoderLimits, TextChunksCostTheHelperNothing) {
    TempDir temp;
    const std::string path = temp.file("text.png");
    writeTextBombPng(path);
    const DecoderAnswer answer = askAbout(path, {decodeRequest, -1, "text.png", 0, 0, 256 * 128 * maxChannels});
    ASSERT_EQ(answer.reply.outcome, Outcome::done) << messageOf(answer.reply);
    EXPECT_EQ(answer.reply.width, 256u);
    EXPECT_EQ(answer.pixels.data()[0], 40);
    EXPECT_GT(answer.peakKilobytes, 0u);
    EXPECT_LT(answer.peakKilobytes, 200u * 1024) << "kB at the helper's peak"; // FreeImage kept 1.6 GB of text
}

} // namespace
