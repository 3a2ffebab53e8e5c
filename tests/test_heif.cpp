// HEIF (HEIC and AVIF) through the helper's decoding code, in this process: the
// committed fixtures (tests/data/heif, remade by remake.sh there) against ImageMagick's
// reading of them, and how the format is told from the bytes and the name.
#include "decode.h"
#include "fidelity_decode.h"
#include "fixtures.h"
#include "ownFormats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>

namespace {

const std::string fixtures = TESSELLA_TEST_DATA "/heif";

struct HeifCase {
    const char* file;
    // As `convert FILE -depth 8 rgb:-` reads it; with alpha or a colour profile, as
    // heif-convert does (and, with a profile, ImageMagick converts that to sRGB).
    const char* reference;
    int width, height, channels;
};

void PrintTo(const HeifCase& c, std::ostream* out) { *out << c.file; }

class HeifFixture : public testing::TestWithParam<HeifCase> {};

TEST_P(HeifFixture, DecodesAsImageMagickReadsIt) {
    const HeifCase& c = GetParam();
    const Bytes bytes = readBytes(fixtures + "/" + c.file);
    const DecodedPicture ours = decodeForFidelity(bytes);
    ASSERT_FALSE(ours.pixels.empty());
    EXPECT_EQ(ours.width, c.width);
    EXPECT_EQ(ours.height, c.height);
    ASSERT_EQ(ours.channels, c.channels);
    const Bytes reference = readBytes(fixtures + "/" + c.reference);
    ASSERT_EQ(reference.size(), ours.pixels.size());
    EXPECT_LE(largestBlockMeanDifference(ours, reference), 3.0);
}

TEST_P(HeifFixture, HeaderAgreesWithTheDecode) {
    const HeifCase& c = GetParam();
    const decoder::protocol::Reply header = decoder::readHeader(readBytes(fixtures + "/" + c.file), c.file);
    ASSERT_EQ(header.outcome, decoder::protocol::Outcome::done) << decoder::protocol::messageOf(header);
    EXPECT_EQ(header.format, static_cast<std::int32_t>(decoder::OwnFormat::heif));
    EXPECT_EQ(header.width, static_cast<unsigned>(c.width));
    EXPECT_EQ(header.height, static_cast<unsigned>(c.height));
    EXPECT_EQ(header.channels, static_cast<unsigned>(c.channels));
}

// turned.heic is 224x160 coded, turned a quarter by its irot box; alpha.heic is 10-bit;
// adobe-rgb.heic carries an Adobe RGB (1998) profile.
INSTANTIATE_TEST_SUITE_P(Heif, HeifFixture,
                         testing::Values(HeifCase{"plasma.heic", "plasma-heic.rgb", 224, 160, 3},
                                         HeifCase{"plasma.avif", "plasma-avif.rgb", 224, 160, 3},
                                         HeifCase{"alpha.heic", "alpha-heic.rgba", 224, 160, 4},
                                         HeifCase{"turned.heic", "turned-heic.rgb", 160, 224, 3},
                                         HeifCase{"adobe-rgb.heic", "adobe-rgb-heic.rgb", 224, 160, 3}),
                         [](const auto& info) { return caseName(info.param.file); });

// Refused by the claim alone, in the words every format uses, before anything is decoded.
TEST(HeifClaims, SizeOverThePixelLimitIsRefused) {
    const Bytes huge = heifClaiming(readBytes(fixtures + "/plasma.heic"), 65000, 65000);
    const decoder::protocol::Reply header = decoder::readHeader(huge, "huge.heic");
    EXPECT_EQ(header.outcome, decoder::protocol::Outcome::failed);
    EXPECT_EQ(decoder::protocol::messageOf(header), decoder::protocol::overLimit(65000, 65000));
    std::string failure;
    EXPECT_EQ(decoder::decodePicture(huge, "huge.heic", 0, 0, failure), nullptr);
    EXPECT_EQ(failure, decoder::protocol::overLimit(65000, 65000));
}

struct RefusedClaim {
    const char* name;
    std::uint32_t width, height; // written into every ispe box of plasma.heic (224x160)
    bool headerRefused;
    const char* why; // empty: libheif's own words, which differ between its versions
};

void PrintTo(const RefusedClaim& c, std::ostream* out) { *out << c.name; }

class HeifRefusedClaim : public testing::TestWithParam<RefusedClaim> {};

// Said in the words of the library that reads HEIF, on one line, never stretched.
// Newer libheif (Debian 13's) refuses such sizes itself, in words of its own after
// "libheif: "; where it lets them through, the helper's own check says why.
void expectRefusalOf(const RefusedClaim& c, std::string_view failure) {
    if (*c.why != 0 && !failure.starts_with("libheif: ")) {
        EXPECT_EQ(failure, c.why);
    }
}

TEST_P(HeifRefusedClaim, IsRefusedInLibheifsName) {
    const RefusedClaim& c = GetParam();
    const Bytes claiming = heifClaiming(readBytes(fixtures + "/plasma.heic"), c.width, c.height);
    const decoder::protocol::Reply header = decoder::readHeader(claiming, "claiming.heic");
    if (c.headerRefused) {
        EXPECT_EQ(header.outcome, decoder::protocol::Outcome::failed);
        expectRefusalOf(c, decoder::protocol::messageOf(header));
    } else {
        ASSERT_EQ(header.outcome, decoder::protocol::Outcome::done) << decoder::protocol::messageOf(header);
        EXPECT_EQ(header.width, c.width);
    }
    for (const unsigned asked : {0u, 1024u}) {
        std::string failure;
        EXPECT_EQ(decoder::decodePicture(claiming, "claiming.heic", asked, asked, failure), nullptr);
        EXPECT_TRUE(failure.starts_with("libheif")) << failure;
        EXPECT_EQ(failure.find('\n'), std::string::npos) << failure;
        expectRefusalOf(c, failure);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Heif, HeifRefusedClaim,
    testing::Values(RefusedClaim{"EmptyIspe", 0, 0, true, "libheif reads its size as 0x0"},
                    RefusedClaim{"IspeLargerThanTheCodedPicture", 11585, 11585, false,
                                 "libheif decoded 224x160 pixels where the file declares 11585x11585"},
                    RefusedClaim{"IspeSmallerThanTheCodedPicture", 100, 100, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// An ftyp box (its size, "ftyp", the major brand, a minor version, compatible brands),
// then what follows it.
Bytes ftyp(const std::string& major, const std::string& compatible, const std::string& after = std::string(64, '\0')) {
    const auto size = static_cast<char>(16 + compatible.size());
    const std::string box = std::string{0, 0, 0, size} + "ftyp" + major + std::string(4, '\0') + compatible + after;
    return {box.begin(), box.end()};
}

struct DetectionCase {
    const char* what;
    Bytes bytes;
    const char* name;
    bool heif;
};

void PrintTo(const DetectionCase& c, std::ostream* out) { *out << c.what; }

class HeifDetection : public testing::TestWithParam<DetectionCase> {};

TEST_P(HeifDetection, ByBrandThenByExtension) {
    const DetectionCase& c = GetParam();
    EXPECT_EQ(decoder::ownFormatOf(c.bytes, c.name).has_value(), c.heif);
}

INSTANTIATE_TEST_SUITE_P(
    Heif, HeifDetection,
    testing::Values(
        DetectionCase{"major brand", ftyp("avif", "mif1"), "x", true},
        DetectionCase{"compatible brand only", ftyp("isom", "mp41heix"), "x.jpg", true},
        DetectionCase{"brand past the box ignored", ftyp("isom", "", "mif1heic" + std::string(64, 0)), "x", false},
        DetectionCase{"video brands only", ftyp("isom", "mp41avc1"), "x", false},
        DetectionCase{"unknown bytes, HEIF extension", Bytes(64, 7), "x.HEIC", true},
        DetectionCase{"PNG bytes, HEIF extension", Bytes(pngSignature.begin(), pngSignature.end()), "x.avif", false},
        DetectionCase{"unknown bytes, other extension", Bytes(64, 7), "x.mp4", false}),
    [](const auto& info) { return caseName(info.param.what); });

} // namespace
