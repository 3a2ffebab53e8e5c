// libFuzzer target: the kit's side of the decoder helper, fed a fuzzed answer. The
// input is a request and the script a fake helper plays in answer (client_input.h):
// any reply bytes, any pixel bytes, any ending among exit statuses and crashes. Then
// what the kit promises is checked: an answer it passes on is sound, its pixels are
// all there, and nothing of the helper (process, descriptor) is left. A broken
// promise traps.
#include "client_input.h"
#include "detail/ofDecoderClient.h"
#include "fake_decoder.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace decoder::protocol;
using ofkit::detail::DecoderAnswer;

// Where the kit finds its fake helper; a fresh one for each input, so that after each
// nothing may be left running or open (a fork server would stay for the next input).
const bool pointed = [] {
    ofkit::detail::setDecoderExecutable(TESSELLA_FAKE_DECODER);
    ofkit::detail::setDecoderServerUsed(false);
    return true;
}();

void require(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

// Endings that end the fake at once: a stopped one would hold every run for the
// wall-clock limit.
constexpr int endingSignals[] = {0, SIGSEGV, SIGABRT, SIGBUS, SIGKILL, SIGXCPU};

// More room would only cost page faults when every pixel is read back.
constexpr std::uint32_t pixelRoomLimit = 1u << 20;

std::size_t openDescriptors() {
    const std::filesystem::directory_iterator entries("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

// Whether a child of this process runs the fake helper, or has ended and not been
// reaped. Other children are left alone: the sanitizer runtime keeps its symbolizer
// running as a child once libFuzzer has printed a new function's name.
bool fakeLeft() {
    const std::filesystem::path fake = std::filesystem::canonical(TESSELLA_FAKE_DECODER);
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        for (std::string child; children >> child;) {
            std::ifstream status("/proc/" + child + "/stat");
            const std::string line((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
            std::error_code error;
            if (line.find(") Z") != std::string::npos ||
                std::filesystem::read_symlink("/proc/" + child + "/exe", error) == fake) {
                return true;
            }
        }
    }
    return false;
}

// The script as the picture: the kit reads it from its start through a descriptor.
int scriptDescriptor(std::span<const unsigned char> fuzzed) {
    std::vector<unsigned char> script(fuzzed.begin(), fuzzed.end());
    script.resize(std::max(script.size(), fake_decoder::replyOffset));
    script[0] = static_cast<unsigned char>(endingSignals[script[0] % std::size(endingSignals)]);
    const int descriptor = memfd_create("fake-decoder-script", MFD_CLOEXEC);
    require(descriptor >= 0 && write(descriptor, script.data(), script.size()) == static_cast<ssize_t>(script.size()));
    return descriptor;
}

// The pixels handed on are the bytes the helper wrote, and zeros past them.
void checkPixels(const ofkit::detail::DecodedPixels& pixels, std::span<const unsigned char> written) {
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        require(pixels.data()[i] == (i < written.size() ? written[i] : 0));
    }
}

void checkAnswer(const DecoderAnswer& answer, const client_input::Request& request, std::uint32_t pixelRoom,
                 std::span<const unsigned char> written) {
    const Reply& reply = answer.reply;
    require(reply.messageLength <= sizeof reply.message && reply.noteLength <= sizeof reply.note);
    if (reply.outcome != Outcome::done || !request.decode) {
        require(reply.outcome == Outcome::done || reply.outcome == Outcome::failed);
        require(answer.pixels.size() == 0);
        require(reply.outcome == Outcome::failed || std::uint64_t{reply.width} * reply.height <= maxPixels);
        return;
    }
    require(reply.channels == 1 || reply.channels == 3 || reply.channels == 4);
    const std::uint64_t size = std::uint64_t{reply.width} * reply.height * reply.channels;
    require(size > 0 && size <= pixelRoom && answer.pixels.size() == size);
    checkPixels(answer.pixels, written);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < client_input::scriptOffset) {
        return 0;
    }
    const client_input::Request request = client_input::decode(data);
    const std::uint32_t pixelRoom = request.pixelRoom % (pixelRoomLimit + 1);
    const std::size_t descriptorsBefore = openDescriptors();
    const std::span<const unsigned char> script(data + client_input::scriptOffset, size - client_input::scriptOffset);
    const int descriptor = scriptDescriptor(script);
    const DecoderAnswer answer =
        ofkit::detail::askDecoder({request.decode ? decodeRequest : headerRequest, descriptor, "fuzzed.png",
                                   request.width, request.height, pixelRoom});
    close(descriptor);
    checkAnswer(answer, request, pixelRoom, fake_decoder::play(script).pixels);
    require(openDescriptors() == descriptorsBefore);
    require(!fakeLeft());
    return 0;
}
