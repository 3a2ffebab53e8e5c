/*
 * Parses a PAM header into a layout and checks it, then turns the samples into an 8-bit FreeImage
 * bitmap. pamLayout walks the lines after the "P7\n" signature, skipping blank lines and #
 * comments, and passes each key and value to HeaderReader until ENDHDR. There
 * HeaderReader::finished checks the size, the MAXVAL, the depth against the tuple type, and the
 * pixel limit. readPamHeader and decodePam each parse the header again. decodePam also checks that
 * every sample byte is present before it allocates, and then writes the rows bottom-up.
 */
#include "pam.h"

#include "protocol.h"
#include "samplePixels.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

namespace decoder {
namespace {

// The largest value two-byte samples can hold.
constexpr unsigned largestMaxval = 65535;

struct PamLayout {
    std::uint32_t width = 0, height = 0;
    unsigned depth = 0, maxval = 0;
    // Byte offset just past ENDHDR's newline, where the samples begin.
    std::size_t pixelsAt = 0;
};

constexpr std::string_view blanks = " \t\r\v\f";

// '\n' is not a blank here because lines are already split on it; a line of only blanks comes back
// empty.
std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The whole text must be an unsigned decimal. "12 x", an empty text, a sign or a value past 32
// bits each gives nothing.
std::optional<std::uint32_t> number(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? std::optional(value) : std::nullopt;
}

// The depth a tuple type has; 0 for one we do not read.
unsigned depthOfTupleType(std::string_view type) {
    // Names match exactly and case-sensitively, so "rgb" is not read.
    constexpr std::array<std::pair<std::string_view, unsigned>, 6> known{{{"GRAYSCALE", 1},
                                                                          {"BLACKANDWHITE", 1},
                                                                          {"GRAYSCALE_ALPHA", 2},
                                                                          {"BLACKANDWHITE_ALPHA", 2},
                                                                          {"RGB", 3},
                                                                          {"RGB_ALPHA", 4}}};
    const auto found = std::find_if(known.begin(), known.end(), [&](const auto& entry) { return entry.first == type; });
    return found != known.end() ? found->second : 0;
}

// Where its lines' values are numbers, as parsed; fails with why.
class HeaderReader {
public:
    explicit HeaderReader(std::string& failure) : failure(failure) {}

    // A repeated key overwrites the earlier one. The tuple type stays a view into the file's
    // bytes.
    bool take(std::string_view key, std::string_view value) {
        if (key == "TUPLTYPE") {
            tupleType = value;
            return true;
        }
        // Depth and maxval are kept apart from the layout until finished copies them in.
        std::uint32_t* field = key == "WIDTH"    ? &layout.width
                               : key == "HEIGHT" ? &layout.height
                               : key == "DEPTH"  ? &depth
                               : key == "MAXVAL" ? &maxval
                                                 : nullptr;
        if (!field) {
            return true; // netpbm's own tools pass other keys by
        }
        const std::optional<std::uint32_t> parsed = number(value);
        if (!parsed) {
            return fail("the PAM header's " + std::string(key) + " is not a number");
        }
        *field = *parsed;
        return true;
    }

    std::optional<PamLayout> finished(std::size_t pixelsAt) {
        layout.depth = depth;
        layout.maxval = maxval;
        layout.pixelsAt = pixelsAt;
        // Without TUPLTYPE, DEPTH alone decides. With one, DEPTH must agree with it: RGB_ALPHA
        // with DEPTH 3 fails, and an unknown type maps to 0 and fails. Only the first failing
        // check is reported.
        const unsigned typeDepth = tupleType.empty() ? depth : depthOfTupleType(tupleType);
        if (layout.width == 0 || layout.height == 0 || maxval == 0 || maxval > largestMaxval) {
            fail("the PAM header lacks a size or a MAXVAL of 1 to 65535");
        } else if (typeDepth == 0 || typeDepth > 4) {
            fail("PAM tuple type " + std::string(tupleType) + " with depth " + std::to_string(depth) + " is not read");
        } else if (depth != typeDepth) {
            fail("the PAM's DEPTH " + std::to_string(depth) + " is not its tuple type's");
        } else if (std::uint64_t{layout.width} * layout.height > protocol::maxPixels) {
            fail(protocol::overLimit(layout.width, layout.height));
        } else {
            return layout;
        }
        return std::nullopt;
    }

    bool fail(const std::string& why) {
        failure = why;
        return false;
    }

private:
    std::string& failure;
    PamLayout layout;
    std::uint32_t depth = 0, maxval = 0;
    std::string_view tupleType;
};

std::optional<PamLayout> pamLayout(Bytes bytes, std::string& failure) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    HeaderReader reader(failure);
    if (!hasPamSignature(bytes)) {
        reader.fail("not a PAM: its first line is not P7");
        return std::nullopt;
    }
    // Starts just after "P7\n", which was checked above. A final header line without a newline
    // ends the loop, so it is reported as lacking ENDHDR.
    for (std::size_t at = 3; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) {
            break;
        }
        const std::string_view line = trimmed(text.substr(at, end - at));
        at = end + 1;
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // For "WIDTH 640", the key is "WIDTH" and the value is "640". A line with no blank becomes
        // a key with an empty value.
        const std::size_t keyEnd = std::min(line.find_first_of(blanks), line.size());
        const std::string_view key = line.substr(0, keyEnd);
        if (key == "ENDHDR") {
            return reader.finished(at);
        }
        if (!reader.take(key, trimmed(line.substr(keyEnd)))) {
            return std::nullopt;
        }
    }
    reader.fail("the PAM header ends without ENDHDR");
    return std::nullopt;
}

// Depth 2, grey with alpha, is given 4 channels, as depth 4 is.
unsigned channelsFor(unsigned depth) { return depth == 1 ? 1 : depth == 3 ? 3 : 4; }

// Samples of one or two bytes (big-endian), rows top first.
void readSamples(Bytes samples, const PamLayout& layout, FIBITMAP* bitmap) {
    const std::vector<BYTE> colour = scaleTable(layout.maxval, false);
    // MAXVAL 255 gives one byte per sample; MAXVAL 1023 gives two.
    const std::size_t sampleBytes = layout.maxval > 255 ? 2 : 1;
    const unsigned step = pixelBytesFor(layout.depth);
    const unsigned char* source = samples.data();
    for (std::uint32_t y = 0; y < layout.height; ++y) {
        BYTE* target = FreeImage_GetScanLine(bitmap, static_cast<int>(layout.height - 1 - y));
        for (std::uint32_t x = 0; x < layout.width; ++x, target += step) {
            std::array<BYTE, 4> values{};
            for (unsigned s = 0; s < layout.depth; ++s, source += sampleBytes) {
                // Two-byte samples are big-endian: the bytes 0x01 0x02 give 258. Values above
                // MAXVAL are clamped to it before the lookup.
                const unsigned sample = sampleBytes == 2 ? source[0] << 8 | source[1] : source[0];
                values[s] = colour[std::min(sample, layout.maxval)];
            }
            putSamples(target, layout.depth, values);
        }
    }
}

} // namespace

bool hasPamSignature(Bytes bytes) {
    // The newline must follow at once, so "P7\r\n" is refused.
    return bytes.size() >= 3 && bytes[0] == 'P' && bytes[1] == '7' && bytes[2] == '\n';
}

std::optional<PictureHeader> readPamHeader(Bytes bytes, std::string& failure) {
    const std::optional<PamLayout> layout = pamLayout(bytes, failure);
    if (!layout) {
        return std::nullopt;
    }
    return PictureHeader{layout->width, layout->height, channelsFor(layout->depth)};
}

Bitmap decodePam(Bytes bytes, std::string& failure) {
    const std::optional<PamLayout> layout = pamLayout(bytes, failure);
    if (!layout) {
        return nullptr;
    }
    // For 100x50 RGB with MAXVAL 65535, this is 100*50*3*2 = 30000 bytes. Bytes after these are
    // ignored.
    const std::uint64_t needed =
        std::uint64_t{layout->width} * layout->height * layout->depth * (layout->maxval > 255 ? 2 : 1);
    // pixelsAt never passes the end, because it lies one past a newline found in the bytes.
    const std::size_t present = bytes.size() - layout->pixelsAt;
    if (present < needed) {
        failure = "the PAM's pixels end early: " + std::to_string(present) + " of " + std::to_string(needed) + " bytes";
        return nullptr;
    }
    // Allocated only after the length check, so a truncated file allocates nothing.
    Bitmap bitmap = allocateForSamples(layout->width, layout->height, layout->depth);
    if (!bitmap) {
        failure = "no memory for the PAM's pixels";
        return nullptr;
    }
    readSamples(bytes.subspan(layout->pixelsAt), *layout, bitmap.get());
    return bitmap;
}

} // namespace decoder
