// JPEG XL through libjxl, in this process: the committed fixtures (tests/data,
// written by make-jpeg-xl.sh) against what their decode must give, the header against
// the decode, every picture shown in sRGB (a profile converted, none left), and the files
// found by their signature whatever their name.
#include "decode.h"
#include "fixtures.h"
#include "ownFormats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Reads a file from the test data folder whole; a missing file gives an empty vector, which the
// tests catch by asserting the bytes are not empty.
Bytes fixture(const std::string& name) {
    std::ifstream file(std::string(TESSELLA_TEST_DATA) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

struct Decoded {
    decoder::Bitmap bitmap;
    std::string failure;
};

// Collects the bitmap and the failure text from one decodePicture call, so a test can print the
// reason when the bitmap is null.
Decoded decode(const Bytes& bytes, const std::string& name = "", unsigned width = 0, unsigned height = 0) {
    Decoded decoded;
    decoded.bitmap = decoder::decodePicture(bytes, name, width, height, decoded.failure);
    return decoded;
}

Bytes redFirst(FIBITMAP* bitmap) {
    // The size is widened to std::size_t before multiplying so the product cannot wrap; for a 224
    // x 160, 24-bit picture that is 224 * 160 * 24 / 8 = 107520 bytes, tightly packed like the
    // reference files whose size is checked against width * height * channels.
    Bytes pixels(std::size_t{FreeImage_GetWidth(bitmap)} * FreeImage_GetHeight(bitmap) * FreeImage_GetBPP(bitmap) / 8);
    decoder::copyRedFirst(bitmap, pixels);
    return pixels;
}

struct Differences {
    int pixel = 0;
    double blockMean = 0;
};

// Over every channel: the largest difference of a sample, and of a 32 x 32 block's
// mean (the blocks whole or cut by the picture's edge).
Differences differences(const Bytes& ours, const Bytes& reference, int width, int height, int channels) {
    // Block means let a lossy decode differ a lot in single samples while staying close on
    // average.
    constexpr int block = 32;
    Differences found;
    for (int top = 0; top < height; top += block) {
        for (int left = 0; left < width; left += block) {
            for (int channel = 0; channel < channels; ++channel) {
                // count is reset for every block and channel, so an edge block is averaged over
                // its own samples: a 64 x 48 picture gives a lower row of 32 x 16 blocks, each
                // with count 512.
                long sum = 0, referenceSum = 0, count = 0;
                for (int y = top; y < std::min(top + block, height); ++y) {
                    for (int x = left; x < std::min(left + block, width); ++x, ++count) {
                        const std::size_t at = (std::size_t(y) * width + x) * channels + channel;
                        // The unsigned char samples are promoted to int before subtracting, so a
                        // negative difference reaches std::abs instead of wrapping.
                        found.pixel = std::max(found.pixel, std::abs(ours[at] - reference[at]));
                        sum += ours[at];
                        referenceSum += reference[at];
                    }
                }
                // The mean difference is |sum - referenceSum| / count, so errors of opposite sign
                // in a block cancel.
                found.blockMean = std::max(found.blockMean, std::abs(double(sum - referenceSum)) / double(count));
            }
        }
    }
    return found;
}

struct FixtureCase {
    const char* file;
    const char* reference;
    unsigned width, height, channels; // as shown
    int pixelTolerance;
    double blockTolerance;
};

void PrintTo(const FixtureCase& c, std::ostream* out) { *out << c.file; }

class JpegXlFixture : public testing::TestWithParam<FixtureCase> {};

TEST_P(JpegXlFixture, DecodesToItsReference) {
    const FixtureCase& c = GetParam();
    const Bytes bytes = fixture(c.file);
    ASSERT_FALSE(bytes.empty()) << c.file;
    const Decoded decoded = decode(bytes);
    ASSERT_TRUE(decoded.bitmap) << decoded.failure;
    FIBITMAP* bitmap = decoded.bitmap.get();
    ASSERT_EQ(FreeImage_GetWidth(bitmap), c.width);
    ASSERT_EQ(FreeImage_GetHeight(bitmap), c.height);
    // Eight bits per channel: 3 channels must give 24 bits per pixel, 4 give 32, 1 gives 8.
    ASSERT_EQ(FreeImage_GetBPP(bitmap), c.channels * 8);
    if (c.channels == 1) {
        EXPECT_EQ(FreeImage_GetColorType(bitmap), FIC_MINISBLACK);
    }
    const Bytes reference = fixture(c.reference);
    ASSERT_EQ(reference.size(), std::size_t{c.width} * c.height * c.channels);
    const Differences found = differences(redFirst(bitmap), reference, int(c.width), int(c.height), int(c.channels));
    EXPECT_LE(found.pixel, c.pixelTolerance);
    EXPECT_LE(found.blockMean, c.blockTolerance);
    // A zero-size ICC profile means any embedded profile was converted to sRGB and then dropped.
    EXPECT_EQ(FreeImage_GetICCProfile(bitmap)->size, 0) << "shown in sRGB, with no profile left";
}

TEST_P(JpegXlFixture, HeaderTellsWhatTheDecodeGives) {
    const FixtureCase& c = GetParam();
    // The header is read from the bytes alone, with an empty name, so the format must come from
    // the signature.
    const decoder::protocol::Reply header = decoder::readHeader(fixture(c.file), "");
    ASSERT_EQ(header.outcome, decoder::protocol::Outcome::done) << decoder::protocol::messageOf(header);
    EXPECT_EQ(header.format, static_cast<std::int32_t>(decoder::OwnFormat::jpegXl));
    EXPECT_EQ(header.width, c.width);
    EXPECT_EQ(header.height, c.height);
    EXPECT_EQ(header.channels, c.channels);
}

// 255 is the largest possible difference of two 8-bit samples, so a lossy case passes the sample
// check whatever it gives and is judged only by its block-mean tolerance of 3.
constexpr int anyPixel = 255;

INSTANTIATE_TEST_SUITE_P(
    Fixtures, JpegXlFixture,
    testing::Values(FixtureCase{"jxl-lossless.jxl", "jxl-lossless.rgb", 224, 160, 3, 0, 0},
                    FixtureCase{"jxl-lossy.jxl", "jxl-lossy.rgb", 224, 160, 3, anyPixel, 3},
                    FixtureCase{"jxl-container.jxl", "jxl-container.rgb", 64, 48, 3, 0, 0},
                    FixtureCase{"jxl-alpha.jxl", "jxl-alpha.rgba", 64, 48, 4, 0, 0},
                    FixtureCase{"jxl-grey.jxl", "jxl-grey.gray", 64, 48, 1, 0, 0},
                    FixtureCase{"jxl-oriented.jxl", "jxl-oriented.rgb", 48, 64, 3, 0, 0},
                    FixtureCase{"jxl-adobe-lossless.jxl", "jxl-adobe-lossless.rgb", 64, 48, 3, 1, 1},
                    FixtureCase{"jxl-adobe-lossy.jxl", "jxl-adobe-lossy.rgb", 64, 48, 3, anyPixel, 3},
                    FixtureCase{"jxl-frames.jxl", "jxl-frames.rgba", 64, 48, 4, 0, 0}),
    [](const auto& info) { return caseName(info.param.file); });

Bytes cutTo(Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

TEST(JpegXl, FileCutShortFailsWithItsReason) {
    const Bytes lossless = fixture("jxl-lossless.jxl");
    // The sizes cut inside the signature, early in the header, midway and at the last byte; each
    // must report the specific cut-short reason rather than a generic failure.
    for (const std::size_t size : {std::size_t{3}, std::size_t{40}, lossless.size() / 2, lossless.size() - 1}) {
        const Decoded decoded = decode(cutTo(lossless, size));
        EXPECT_FALSE(decoded.bitmap) << size;
        EXPECT_EQ(decoded.failure, "the JPEG XL file is cut short") << size;
    }
}

TEST(JpegXl, RescalesToTheSizeAsked) {
    const Decoded decoded = decode(fixture("jxl-oriented.jxl"), "", 24, 32);
    ASSERT_TRUE(decoded.bitmap) << decoded.failure;
    EXPECT_EQ(FreeImage_GetWidth(decoded.bitmap.get()), 24u);
    EXPECT_EQ(FreeImage_GetHeight(decoded.bitmap.get()), 32u);
}

// The signature decides; the name only where the bytes have none FreeImage knows.
TEST(JpegXl, FoundByItsSignatureElseByItsName) {
    // These are the eight bytes of the PNG signature.
    const Bytes jxl = fixture("jxl-container.jxl"), png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // A JPEG XL container named .png is still JPEG XL, because the signature outranks the name.
    EXPECT_EQ(decoder::ownFormatOf(jxl, "picture.png"), decoder::OwnFormat::jpegXl);
    EXPECT_EQ(decoder::ownFormatOf(fixture("jxl-lossless.jxl"), ""), decoder::OwnFormat::jpegXl);
    // Bytes with no known signature fall back to the name, and the upper-case extension still
    // matches.
    EXPECT_EQ(decoder::ownFormatOf(Bytes{1, 2, 3}, "picture.JXL"), decoder::OwnFormat::jpegXl);
    // A PNG signature wins over a .jxl name, so the file is not one of the own formats.
    EXPECT_EQ(decoder::ownFormatOf(png, "picture.jxl"), std::nullopt);
    EXPECT_EQ(decoder::ownFormatOf(Bytes{1, 2, 3}, "picture.png"), std::nullopt);
    // When only the name chose JPEG XL, unreadable bytes fail inside libjxl, not as a file cut
    // short.
    EXPECT_EQ(decode(Bytes{1, 2, 3}, "picture.jxl").failure, "libjxl could not decode it");
}

} // namespace
