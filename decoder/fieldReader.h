// Fixed-size fields read from a picture's bytes, each only where it lies wholly inside
// them: a field past the end reads as nothing, so a header reader gives up instead of
// reading outside the buffer.
#pragma once

#include "pictureBytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace decoder {

class FieldReader {
public:
    explicit FieldReader(Bytes bytes) : bytes(bytes) {}

    bool holds(std::size_t at, std::size_t count) const { return at <= bytes.size() && count <= bytes.size() - at; }

    std::optional<unsigned> byte(std::size_t at) const {
        return holds(at, 1) ? std::optional<unsigned>(bytes[at]) : std::nullopt;
    }
    std::optional<std::uint32_t> little16(std::size_t at) const { return read(at, 2, false); }
    std::optional<std::uint32_t> big16(std::size_t at) const { return read(at, 2, true); }
    std::optional<std::uint32_t> big32(std::size_t at) const { return read(at, 4, true); }
    std::optional<std::uint64_t> big64(std::size_t at) const {
        const std::optional<std::uint32_t> high = big32(at), low = big32(at + 4);
        return high && low ? std::optional(std::uint64_t{*high} << 32 | *low) : std::nullopt;
    }
    // Whether the bytes at `at` are `text`.
    bool matches(std::size_t at, std::string_view text) const {
        return holds(at, text.size()) &&
               std::string_view(reinterpret_cast<const char*>(bytes.data() + at), text.size()) == text;
    }
    std::size_t size() const { return bytes.size(); }

private:
    std::optional<std::uint32_t> read(std::size_t at, std::size_t count, bool bigEndian) const {
        if (!holds(at, count)) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t shift = 8 * (bigEndian ? count - 1 - i : i);
            value |= std::uint32_t{bytes[at + i]} << shift;
        }
        return value;
    }

    Bytes bytes;
};

} // namespace decoder
