// The kit's side of the decoder helper (decoder/protocol.h). Each request has a
// helper forked for it by the helper's fork server, which the kit starts once (or
// starts a fresh helper when the server cannot be had), on a descriptor the kit
// opened, and returns at once; the kit waits for helpers within their wall-clock
// limit with the window's events flowing (and no longer than the program is asked
// to run), always has them reaped, and checks every field of a reply against its
// request before use.
#pragma once

#include "../../decoder/protocol.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ofkit::detail {

// Where the helper is looked for: beside the running executable (symbolic links
// resolved), unless a test or benchmark that lives elsewhere points at it here.
void setDecoderExecutable(const std::string& path);

// Whether requests go to the helper's fork server (the default), or each starts a
// fresh helper: a benchmark compares the two.
void setDecoderServerUsed(bool used);

// Pixels a helper wrote, mapped read-only; released with the last owner.
class DecodedPixels {
public:
    DecodedPixels() = default;
    DecodedPixels(const unsigned char* data, std::size_t size);
    const unsigned char* data() const { return mapping.get(); }
    std::size_t size() const { return length; }

private:
    struct Unmapper {
        std::size_t length;
        void operator()(const unsigned char* data) const;
    };
    std::shared_ptr<const unsigned char> mapping;
    std::size_t length = 0;
};

struct DecoderRequest {
    std::string_view kind; // protocol::headerRequest or protocol::decodeRequest
    int picture = -1;      // the open file, read from its start
    std::string name;      // the file's name, without its folder
    unsigned width = 0;    // decode: the size the pixels must come back at; 0 x 0 for the decoded size
    unsigned height = 0;
    std::size_t pixelLimit = 0; // decode: the most bytes of pixels accepted back
};

struct DecoderAnswer {
    // Checked. When the helper gave no sound reply, outcome failed and the message
    // says why: "the decoder stopped after N s", "the decoder crashed (signal N)", ...
    decoder::protocol::Reply reply;
    DecodedPixels pixels;      // a done decode: width x height x channels bytes
    bool programEnding = false; // stopped, or never started, because the program is ending
    std::uint32_t peakKilobytes = 0; // the helper's peak resident memory, once it ended
};

// The most descriptors the next request takes while it starts its helper. The fork
// server, when one is to be used, is started here first, so that the two it holds
// for good are not counted on for a picture's file. Through it: the pixels' memfd and
// the reply pipe's and the status channel's two ends; started fresh: the memfd, the
// reply pipe, the copies at the helper's numbers and the process descriptor.
int requestDescriptors();

// Why a file or a request could not be had when descriptors ran out.
inline constexpr std::string_view tooManyFilesOpen = "too many files open at once";

// One request in its own helper, started on construction. A call still running when
// it is destroyed has its helper killed and reaped.
class DecoderCall {
public:
    explicit DecoderCall(const DecoderRequest& request);
    DecoderCall(const DecoderCall&) = delete;
    DecoderCall& operator=(const DecoderCall&) = delete;
    ~DecoderCall();

    bool answered() const { return answer.has_value(); }
    // Once answered; the answer is handed over once.
    DecoderAnswer takeAnswer();

private:
    struct Running;
    friend void awaitAnyCall(std::span<DecoderCall* const> calls);

    std::unique_ptr<Running> running;
    std::optional<DecoderAnswer> answer;
};

// Returns once at least one of the calls is answered, the window's events flowing
// meanwhile. When the program is asked to end, every call given is stopped.
void awaitAnyCall(std::span<DecoderCall* const> calls);

// Why a reply does not answer its request (`space`: the bytes handed out for
// pixels), or nothing when it does: a decode gives exactly the size asked for.
std::optional<std::string> validateReply(const DecoderRequest& request, const decoder::protocol::Reply& reply,
                                         std::size_t space);

// One call, waited for.
DecoderAnswer askDecoder(const DecoderRequest& request);

} // namespace ofkit::detail
