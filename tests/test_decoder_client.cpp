// The kit's side of the decoder helper against a helper that lies: a fake one
// (fake_decoder) writes the reply, pixels and ending each case chooses, and the kit
// must refuse every answer it cannot trust, with its reason, and hand no pixels.
#include "detail/ofDecoderClient.h"
#include "fake_decoder.h"
#include "fixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace decoder::protocol;
using ofkit::detail::askDecoder;
using ofkit::detail::DecoderAnswer;
using ofkit::detail::setDecoderExecutable;

const std::string malformed = "the decoder's answer is malformed";

// Asked for: a 2 x 2 picture, with room for 4 channels.
constexpr unsigned askedWidth = 2, askedHeight = 2;
constexpr std::size_t pixelRoom = askedWidth * askedHeight * maxChannels;

// What an honest helper answers to that decode: 2 x 2 RGB.
Reply honestDecode() {
    Reply reply;
    reply.outcome = Outcome::done;
    reply.format = FIF_JPEG;
    reply.width = askedWidth;
    reply.height = askedHeight;
    reply.channels = 3;
    return reply;
}

const std::vector<unsigned char> honestPixels{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};

class FakeHelper : public testing::Test {
protected:
    void SetUp() override { setDecoderExecutable(TESSELLA_FAKE_DECODER); }

    DecoderAnswer ask(std::string_view kind, const std::vector<unsigned char>& script) {
        writeBytes(scriptPath, script);
        const int picture = open(scriptPath.c_str(), O_RDONLY | O_CLOEXEC);
        const DecoderAnswer answer =
            askDecoder({kind, picture, "fake.jpg", askedWidth, askedHeight, kind == decodeRequest ? pixelRoom : 0});
        close(picture);
        return answer;
    }

    DecoderAnswer askDecode(const Reply& reply, fake_decoder::Ending ending = {}) {
        return ask(decodeRequest, fake_decoder::script(ending, fake_decoder::bytesOf(reply), honestPixels));
    }

    TempDir temp;
    const std::string scriptPath = temp.file("script");
};

void expectRefused(const DecoderAnswer& answer, const std::string& reason) {
    EXPECT_EQ(answer.reply.outcome, Outcome::failed);
    EXPECT_EQ(messageOf(answer.reply), reason);
    EXPECT_EQ(answer.pixels.size(), 0u);
}

// Without these the lies below would prove nothing: the fake's honest answers pass.
TEST_F(FakeHelper, HonestDecodeIsTakenWithItsPixels) {
    const DecoderAnswer answer = askDecode(honestDecode());
    ASSERT_EQ(answer.reply.outcome, Outcome::done) << messageOf(answer.reply);
    EXPECT_EQ(answer.reply.width, askedWidth);
    EXPECT_EQ(answer.reply.channels, 3u);
    EXPECT_EQ(std::vector<unsigned char>(answer.pixels.data(), answer.pixels.data() + answer.pixels.size()),
              honestPixels);
}

// The buffer is sealed at the size the kit gave it: cut under the kit's mapping, it
// would have the kit read past its end. The cut is refused and the pixels are taken.
TEST_F(FakeHelper, HelperCannotShrinkThePixelBuffer) {
    const DecoderAnswer answer = askDecode(honestDecode(), {.shrinksPixels = 1});
    ASSERT_EQ(answer.reply.outcome, Outcome::done) << messageOf(answer.reply);
    EXPECT_EQ(std::vector<unsigned char>(answer.pixels.data(), answer.pixels.data() + answer.pixels.size()),
              honestPixels);
}

TEST_F(FakeHelper, HonestFailureIsPassedOnWithItsMessageAndNote) {
    Reply reply;
    setMessage(reply, "not a picture in a format FreeImage reads");
    setNote(reply, "a note");
    const DecoderAnswer answer = ask(headerRequest, fake_decoder::script({}, fake_decoder::bytesOf(reply)));
    expectRefused(answer, "not a picture in a format FreeImage reads");
    EXPECT_EQ(noteOf(answer.reply), "a note");
}

struct Lie {
    const char* name;
    std::function<void(Reply&)> tell;
    std::string reason = malformed;
};

void PrintTo(const Lie& lie, std::ostream* out) { *out << lie.name; }

class LyingDecode : public FakeHelper, public testing::WithParamInterface<Lie> {};

TEST_P(LyingDecode, IsRefusedWithoutPixels) {
    Reply reply = honestDecode();
    GetParam().tell(reply);
    expectRefused(askDecode(reply), GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, LyingDecode,
    testing::Values(Lie{"WrongMagic", [](Reply& r) { r.magic ^= 1; }},
                    Lie{"WrongVersion", [](Reply& r) { r.version += 1; }},
                    Lie{"WrongSizeField", [](Reply& r) { r.size -= 1; }},
                    Lie{"UnknownOutcome", [](Reply& r) { r.outcome = static_cast<Outcome>(7); }},
                    Lie{"MessageLongerThanItsField", [](Reply& r) { r.messageLength = sizeof r.message + 1; }},
                    Lie{"NoteLongerThanItsField", [](Reply& r) { r.noteLength = sizeof r.note + 1; }},
                    Lie{"MorePixelsThanTheLimit", [](Reply& r) { r.width = r.height = 1u << 14; }},
                    Lie{"PixelsBeyondTheBuffer", [](Reply& r) { r.width = 3; },
                        "the decoder gave 3x2 pixels where 2x2 were asked for"},
                    Lie{"SizeOverflowingThirtyTwoBits", [](Reply& r) { r.width = r.height = 1u << 16; }},
                    Lie{"NoPixels", [](Reply& r) { r.width = 0; }, "the decoder gave 0x2 pixels where 2x2 were asked for"},
                    Lie{"NoChannels", [](Reply& r) { r.channels = 0; }},
                    Lie{"TwoChannels", [](Reply& r) { r.channels = 2; }},
                    Lie{"FiveChannels", [](Reply& r) { r.channels = 5; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeHelper, HeaderClaimingFiveChannelsIsRefused) {
    Reply reply = honestDecode();
    reply.channels = 5;
    expectRefused(ask(headerRequest, fake_decoder::script({}, fake_decoder::bytesOf(reply))), malformed);
}

// Ways the reply itself goes wrong, and ways the helper ends.
struct BadEnding {
    const char* name;
    std::function<std::vector<unsigned char>()> script;
    std::string reason;
};

void PrintTo(const BadEnding& ending, std::ostream* out) { *out << ending.name; }

std::vector<unsigned char> honestDecodeBytes() {
    static const Reply reply = honestDecode();
    const auto bytes = fake_decoder::bytesOf(reply);
    return {bytes.begin(), bytes.end()};
}

std::vector<unsigned char> decodeScript(fake_decoder::Ending ending, std::vector<unsigned char> reply) {
    return fake_decoder::script(ending, reply, honestPixels);
}

class BadlyEndingDecode : public FakeHelper, public testing::WithParamInterface<BadEnding> {};

TEST_P(BadlyEndingDecode, IsRefusedWithItsReasonWithoutPixels) {
    expectRefused(ask(decodeRequest, GetParam().script()), GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, BadlyEndingDecode,
    testing::Values(BadEnding{"ShortReply",
                              [] {
                                  std::vector<unsigned char> reply = honestDecodeBytes();
                                  reply.pop_back();
                                  return decodeScript({}, reply);
                              },
                              malformed},
                    BadEnding{"ReplyWithAByteMore",
                              [] {
                                  std::vector<unsigned char> reply = honestDecodeBytes();
                                  reply.push_back(0);
                                  return decodeScript({}, reply);
                              },
                              malformed},
                    BadEnding{"NoReply", [] { return decodeScript({}, {}); }, malformed},
                    BadEnding{"NoReplyAndAFailedExit", [] { return decodeScript({0, 1}, {}); },
                              "the decoder gave no answer (exit status 1)"},
                    BadEnding{"CrashAfterAnHonestReply",
                              [] { return decodeScript({SIGSEGV, 0}, honestDecodeBytes()); },
                              "the decoder crashed (signal " + std::to_string(SIGSEGV) + ")"},
                    BadEnding{"AbortWithoutReply", [] { return decodeScript({SIGABRT, 0}, {}); },
                              "the decoder crashed (signal " + std::to_string(SIGABRT) + ")"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
