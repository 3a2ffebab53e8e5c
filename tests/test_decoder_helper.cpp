// The decoder helper as the kit starts it: its confinement and limits proven by
// trying (a probe applies the helper's confinement, then attempts what it must not),
// and the real helper answering through the protocol.
#include "detail/ofDecoderClient.h"
#include "fixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <ostream>
#include <string>

namespace {

using namespace decoder::protocol;
using ofkit::detail::askDecoder;
using ofkit::detail::DecoderAnswer;
using ofkit::detail::setDecoderExecutable;

std::string messageOf(const Reply& reply) { return std::string(reply.message, reply.messageLength); }

// A readable descriptor that is not a picture; each probe gets its own.
class ProbeRun : public testing::Test {
protected:
    void SetUp() override { setDecoderExecutable(TESSELLA_DECODER_PROBE); }
    void TearDown() override { setDecoderExecutable(TESSELLA_DECODER); }

    DecoderAnswer ask(const std::string& action, int picture) { return askDecoder({action, picture, "probe.png"}); }
    DecoderAnswer ask(const std::string& action) {
        writeTextFile(file, "some bytes");
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        DecoderAnswer answer = ask(action, fd);
        close(fd);
        return answer;
    }

    TempDir temp;
    const std::string file = temp.file("bytes");
};

TEST_F(ProbeRun, ConfinedProbeStillReadsItsPictureAndReplies) {
    const DecoderAnswer answer = ask("read");
    EXPECT_EQ(answer.reply.outcome, Outcome::done) << messageOf(answer.reply);
}

// fd 2 stays open in sanitizer builds: the sanitizers report there.
TEST_F(ProbeRun, HoldsOnlyItsDescriptorsAndNoEnvironment) {
    const int stray = open(file.c_str(), O_CREAT | O_RDONLY, 0600); // not close-on-exec
    ASSERT_GE(stray, 0);
    setenv("TESSELLA_PROBE_SECRET", "1", 1);
    const DecoderAnswer answer = ask("inventory");
    unsetenv("TESSELLA_PROBE_SECRET");
    close(stray);
    const std::string message = messageOf(answer.reply);
    EXPECT_TRUE(message == "descriptors 3 4; environment empty" || message == "descriptors 2 3 4; environment empty")
        << message;
}

struct Forbidden {
    const char* attempt;
    const char* outcome; // the kill by the filter, or the error the call gave
};

void PrintTo(const Forbidden& forbidden, std::ostream* out) { *out << forbidden.attempt; }

const std::string killedByFilter = "the decoder crashed (signal " + std::to_string(SIGSYS) + ")";

class ForbiddenAttempt : public ProbeRun, public testing::WithParamInterface<Forbidden> {};

TEST_P(ForbiddenAttempt, KillsTheProbeOrFails) {
    const DecoderAnswer answer = ask(GetParam().attempt);
    EXPECT_EQ(answer.reply.outcome, Outcome::failed);
    EXPECT_EQ(messageOf(answer.reply), GetParam().outcome);
}

// A write elsewhere fails rather than kills: libraries print warnings.
INSTANTIATE_TEST_SUITE_P(Confinement, ForbiddenAttempt,
                         testing::Values(Forbidden{"open", killedByFilter.c_str()},
                                         Forbidden{"socket", killedByFilter.c_str()},
                                         Forbidden{"execve", killedByFilter.c_str()},
                                         Forbidden{"kill-parent", killedByFilter.c_str()},
                                         Forbidden{"write-other", "Bad file descriptor"}));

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
    const std::string message = messageOf(ask("spin").reply);
    EXPECT_TRUE(message == "the decoder stopped after " + std::to_string(cpuLimitSeconds) + " s" ||
                message == "the decoder stopped after " + std::to_string(wallLimitSeconds) + " s")
        << message;
}

// A read that never returns: the wall-clock limit ends it, and the probe is reaped.
TEST_F(ProbeRun, BlockedHelperIsKilledAtTheWallClockLimit) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const DecoderAnswer answer = ask("read", ends[0]);
    close(ends[0]);
    close(ends[1]);
    EXPECT_EQ(messageOf(answer.reply), "the decoder stopped after " + std::to_string(wallLimitSeconds) + " s");
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); // no child left, not even a zombie
}

TEST(DecoderHelper, MissingExecutableIsReported) {
    setDecoderExecutable("/nonexistent/tessella-decode");
    const DecoderAnswer answer = askDecoder({headerRequest, STDIN_FILENO, "x.png"});
    setDecoderExecutable(TESSELLA_DECODER);
    EXPECT_EQ(answer.reply.outcome, Outcome::failed);
    EXPECT_EQ(messageOf(answer.reply).rfind("cannot start the decoder /nonexistent/tessella-decode: ", 0), 0u);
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
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    setDecoderExecutable(TESSELLA_DECODER);
    const DecoderAnswer answer = askDecoder({headerRequest, fd, GetParam().file});
    close(fd);
    ASSERT_EQ(answer.reply.outcome, Outcome::done) << messageOf(answer.reply);
    EXPECT_EQ(answer.reply.width, static_cast<unsigned>(GetParam().width));
    EXPECT_EQ(answer.reply.height, static_cast<unsigned>(GetParam().height));
}

INSTANTIATE_TEST_SUITE_P(Formats, HelperHeader,
                         testing::Values(HeaderCase{"a.png", 7, 5}, HeaderCase{"a.jpg", 9, 4},
                                         HeaderCase{"a.tif", 3, 8}));

TEST(DecoderHelper, TextFileIsNotAPicture) {
    TempDir temp;
    const std::string path = temp.file("notes.png");
    writeTextFile(path, "not a picture");
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    setDecoderExecutable(TESSELLA_DECODER);
    const DecoderAnswer answer = askDecoder({headerRequest, fd, "notes.png"});
    close(fd);
    EXPECT_EQ(answer.reply.outcome, Outcome::failed);
}

} // namespace
