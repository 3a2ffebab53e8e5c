// The client fuzz target's input: the request the kit makes, then the script the
// fake helper plays in answer (fake_decoder.h).
//   [kind: 1 byte, odd for a decode][width: 2][height: 2][pixel room: 4][script]
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace client_input {

struct Request {
    bool decode = false;
    std::uint16_t width = 0, height = 0;
    std::uint32_t pixelRoom = 0;
};

inline constexpr std::size_t scriptOffset = 9;

inline std::vector<unsigned char> encode(const Request& request, std::span<const unsigned char> script) {
    std::vector<unsigned char> bytes(scriptOffset);
    bytes[0] = request.decode ? 1 : 0;
    std::memcpy(&bytes[1], &request.width, 2);
    std::memcpy(&bytes[3], &request.height, 2);
    std::memcpy(&bytes[5], &request.pixelRoom, 4);
    bytes.insert(bytes.end(), script.begin(), script.end());
    return bytes;
}

// Needs scriptOffset bytes.
inline Request decode(const unsigned char* bytes) {
    Request request;
    request.decode = bytes[0] % 2 == 1;
    std::memcpy(&request.width, &bytes[1], 2);
    std::memcpy(&request.height, &bytes[3], 2);
    std::memcpy(&request.pixelRoom, &bytes[5], 4);
    return request;
}

} // namespace client_input
