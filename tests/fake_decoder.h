// A stand-in for the decoder helper that answers whatever it is told to, to show
// what the kit does with a helper that lies, says nothing or crashes. The kit hands
// it its "picture" as it would the real helper; the fake reads that file as a script:
//   [signal: 1 byte][exit status: 1 byte][shrink: 1 byte][reply length: 4 bytes][reply][pixels]
// It writes the reply bytes, as many as the reply pipe takes, to the reply pipe, and
// the pixel bytes into the start of the pixel buffer (if it was given one; it never
// grows it, and tries to cut it to nothing first when shrink is not 0), then raises
// the signal, if not 0, or exits with the status.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace fake_decoder {

struct Ending {
    std::uint8_t signal = 0;
    std::uint8_t exitStatus = 0;
    std::uint8_t shrinksPixels = 0;
};

inline constexpr std::size_t replyOffset = 7;

inline std::vector<unsigned char> script(Ending ending, std::span<const unsigned char> reply,
                                         std::span<const unsigned char> pixels = {}) {
    std::vector<unsigned char> bytes(replyOffset + reply.size() + pixels.size());
    bytes[0] = ending.signal;
    bytes[1] = ending.exitStatus;
    bytes[2] = ending.shrinksPixels;
    const auto length = static_cast<std::uint32_t>(reply.size());
    std::memcpy(bytes.data() + 3, &length, sizeof length);
    const auto pixelsAt = std::copy(reply.begin(), reply.end(), bytes.begin() + replyOffset);
    std::copy(pixels.begin(), pixels.end(), pixelsAt);
    return bytes;
}

// A script read as the fake reads it: whatever it lacks is zero, and a reply length
// beyond its end stops at its end.
struct Play {
    Ending ending;
    std::span<const unsigned char> reply, pixels;
};

inline Play play(std::span<const unsigned char> script) {
    unsigned char head[replyOffset] = {};
    std::memcpy(head, script.data(), std::min(script.size(), replyOffset));
    std::uint32_t replyLength = 0;
    std::memcpy(&replyLength, head + 3, sizeof replyLength);
    const std::span<const unsigned char> rest = script.subspan(std::min(script.size(), replyOffset));
    const std::size_t replySize = std::min<std::size_t>(replyLength, rest.size());
    return {{head[0], head[1], head[2]}, rest.first(replySize), rest.subspan(replySize)};
}

// A reply as the bytes the helper writes.
template <typename Reply>
std::span<const unsigned char> bytesOf(const Reply& reply) {
    return {reinterpret_cast<const unsigned char*>(&reply), sizeof reply};
}

} // namespace fake_decoder
