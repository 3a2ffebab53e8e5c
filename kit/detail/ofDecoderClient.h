// The kit's side of the decoder helper (decoder/protocol.h). Each request starts a
// fresh helper on a descriptor the kit opened, waits for it within the wall-clock
// limit (and no longer than the program is asked to run), always reaps it, and
// checks every field of its reply before use.
#pragma once

#include "../../decoder/protocol.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ofkit::detail {

// Where the helper is looked for: beside the running executable (symbolic links
// resolved), unless a test or benchmark that lives elsewhere points at it here.
void setDecoderExecutable(const std::string& path);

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
    unsigned width = 0;    // decode: the size to rescale to, 0 x 0 for the decoded size
    unsigned height = 0;
    std::size_t pixelLimit = 0; // decode: the most bytes of pixels accepted back
};

struct DecoderAnswer {
    // Checked. When the helper gave no sound reply, outcome failed and the message
    // says why: "the decoder stopped after N s", "the decoder crashed (signal N)", ...
    decoder::protocol::Reply reply;
    DecodedPixels pixels; // a done decode: width x height x channels bytes
};

DecoderAnswer askDecoder(const DecoderRequest& request);

} // namespace ofkit::detail
