// Files shorter than the headers FreeImage's format checks read: each gets one answer,
// whatever the memory those checks read into held before. (Run under valgrind, no
// check reads a byte the file did not give.)
#include "decode.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Leaves a repeated pattern of 16-bit words in the stack below the caller, where the
// locals of the calls that follow will lie.
[[gnu::noinline]] void fillStack(const std::array<std::uint16_t, 3>& pattern) {
    volatile std::uint16_t words[16384];
    for (std::size_t i = 0; i < std::size(words); ++i) {
        words[i] = pattern[i % pattern.size()];
    }
}

// Zeros, ones, and in three phases the start of an icon directory (reserved 0, type 1,
// one picture), which a check reading a 6-byte header from a shorter file could meet.
constexpr std::array<std::array<std::uint16_t, 3>, 5> stackPatterns{
    {{0, 0, 0}, {0xffff, 0xffff, 0xffff}, {0, 1, 1}, {1, 1, 0}, {1, 0, 1}}};

struct TinyCase {
    const char* name;
    Bytes bytes;
    FREE_IMAGE_FORMAT format; // as the file's bytes are read, zero past their end
    unsigned decodedWidth;    // 0: not decoded
};

void PrintTo(const TinyCase& c, std::ostream* out) { *out << c.name; }

class TinyFile : public testing::TestWithParam<TinyCase> {};

TEST_P(TinyFile, FormatIsTheSameWhateverMemoryHeld) {
    const TinyCase& c = GetParam();
    for (const auto& pattern : stackPatterns) {
        fillStack(pattern);
        EXPECT_EQ(decoder::formatOf(c.bytes, ""), c.format) << "after a stack of " << pattern[0] << ", " << pattern[1];
        std::string failure;
        const decoder::Bitmap decoded = decoder::decodePicture(c.bytes, "", 0, 0, failure);
        EXPECT_EQ(decoded ? FreeImage_GetWidth(decoded.get()) : 0, c.decodedWidth) << failure;
    }
}

INSTANTIATE_TEST_SUITE_P(
    UpToSixteenBytes, TinyFile,
    testing::Values(TinyCase{"Empty", {}, FIF_UNKNOWN, 0}, TinyCase{"OneByte", {'h'}, FIF_UNKNOWN, 0},
                    TinyCase{"Hello", {'h', 'e', 'l', 'l', 'o'}, FIF_UNKNOWN, 0},
                    TinyCase{"IconDirectoryCut", {0, 0, 1, 0, 1}, FIF_ICO, 0},
                    TinyCase{"PngSignatureCut", {0x89, 'P', 'N', 'G'}, FIF_UNKNOWN, 0},
                    TinyCase{"JpegStart", {0xff, 0xd8, 0xff}, FIF_JPEG, 0},
                    TinyCase{"GifSignature", {'G', 'I', 'F', '8', '9', 'a'}, FIF_GIF, 0},
                    TinyCase{"BitmapMagic", {'B', 'M', 0, 0}, FIF_BMP, 0},
                    TinyCase{"TiffHeaderCut", {'I', 'I', '*', 0}, FIF_TIFF, 0},
                    TinyCase{"RiffWebpCut", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}, FIF_WEBP, 0},
                    TinyCase{"Pbm", {'P', '1', ' ', '1', ' ', '1', ' ', '1', '\n'}, FIF_PBM, 1},
                    TinyCase{"SixteenZeros", Bytes(16, 0), FIF_UNKNOWN, 0},
                    TinyCase{"SixteenOnes", Bytes(16, 0xff), FIF_UNKNOWN, 0}),
    [](const testing::TestParamInfo<TinyCase>& info) { return std::string(info.param.name); });

} // namespace
