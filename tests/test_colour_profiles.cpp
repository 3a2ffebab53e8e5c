// Pictures with an embedded colour profile are shown as ImageMagick shows them converted
// to sRGB (`convert FILE -profile sRGB.icc`, the references beside the fixtures, made by
// scripts/make-colour-fixtures.sh), on every decoding path; a profile that cannot be
// used leaves the pixels as decoded and says why.
#include "codePoints.h"
#include "decode.h"
#include "fidelity_decode.h"
#include "fixtures.h"
#include "littleCms.h"
#include "pngChunks.h"
#include "pngProfile.h"
#include "toneMapping.h"

#include <gtest/gtest.h>
#include <jxl/decode_cxx.h>
#include <jxl/encode_cxx.h>
#include <jxl/version.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace {

const std::string fixtures = TESSELLA_TEST_DATA "/colour";
constexpr int referenceWidth = 224, referenceHeight = 160;

using Decoder = Bitmap (*)(decoder::Bytes, const std::string&, unsigned, unsigned, std::string&);

DecodedPicture decoded(Decoder decode, const Bytes& bytes, const std::string& name, unsigned width = 0,
                       unsigned height = 0) {
    std::string failure;
    return redFirst(decode(bytes, name, width, height, failure).get());
}

// Red, green or blue; grey counts for all three.
int channelAt(const DecodedPicture& picture, int x, int y, int channel) {
    return picture.pixels[static_cast<std::size_t>((y * picture.width + x) * picture.channels +
                                                   std::min(channel, picture.channels - 1))];
}

// The largest difference of a channel's mean over a block of 32 x 32 reference pixels,
// against the same part of our picture (the reference's size divided by a whole number).
double worstBlockDifference(const DecodedPicture& ours, const Bytes& reference) {
    const int scale = referenceWidth / ours.width, block = 32 / scale;
    double worst = 0;
    for (int top = 0; top + block <= ours.height; top += block) {
        for (int left = 0; left + block <= ours.width; left += block) {
            for (int channel = 0; channel < 3; ++channel) {
                double ourSum = 0, referenceSum = 0;
                for (int y = top; y < top + block; ++y) {
                    for (int x = left; x < left + block; ++x) {
                        ourSum += channelAt(ours, x, y, channel);
                    }
                }
                for (int y = top * scale; y < (top + block) * scale; ++y) {
                    for (int x = left * scale; x < (left + block) * scale; ++x) {
                        referenceSum += reference[static_cast<std::size_t>((y * referenceWidth + x) * 3 + channel)];
                    }
                }
                worst = std::max(worst, std::abs(ourSum / (block * block) - referenceSum / (32.0 * 32.0)));
            }
        }
    }
    return worst;
}

// What the decoders said where FreeImage's messages go: the helper's note.
std::string lastMessage;

class WithMessages : public testing::Test {
protected:
    void SetUp() override {
        lastMessage.clear();
        FreeImage_SetOutputMessage([](FREE_IMAGE_FORMAT, const char* message) { lastMessage = message; });
    }
};

struct ProfileCase {
    const char* file;
    Decoder decode;
    unsigned width, height; // 0: its own size
    int channels;
    double tolerance; // a JPEG is decoded by another decoder than ImageMagick's
};

// 16-bit samples are converted whole, as ImageMagick converts them (cut to 8 bits first,
// ProPhoto's wide gamut and flatter curve stretched that to over two levels of sRGB).
// A picture fitted smaller is rescaled before the conversion, so in ProPhoto's flatter
// curve, where ImageMagick's reference is averaged here after it.
constexpr double rescaledInProPhoto = 2;

std::ostream& operator<<(std::ostream& out, const ProfileCase& c) {
    return out << c.file << (c.decode == decoder::decodePicture ? " through our readers" : " through FreeImage")
               << " at " << c.width << "x" << c.height;
}

class EmbeddedProfile : public WithMessages, public testing::WithParamInterface<ProfileCase> {};

TEST_P(EmbeddedProfile, ShownAsImageMagickConvertsItToSrgb) {
    const ProfileCase& c = GetParam();
    const Bytes bytes = readBytes(fixtures + "/" + c.file);
    const DecodedPicture ours = decoded(c.decode, bytes, c.file, c.width, c.height);
    ASSERT_EQ(ours.width, c.width == 0 ? referenceWidth : static_cast<int>(c.width));
    ASSERT_EQ(ours.height, c.height == 0 ? referenceHeight : static_cast<int>(c.height));
    EXPECT_EQ(ours.channels, c.channels);
    EXPECT_LE(worstBlockDifference(ours, readBytes(fixtures + "/" + c.file + ".rgb")), c.tolerance);
    EXPECT_EQ(lastMessage, "");
    const decoder::protocol::Reply header = decoder::readHeader(bytes, c.file);
    EXPECT_EQ(header.channels, static_cast<unsigned>(c.channels));
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, EmbeddedProfile,
    testing::Values(ProfileCase{"adobe-rgb.jpg", decoder::decodePicture, 0, 0, 3, 3},
                    ProfileCase{"adobe-rgb.jpg", decoder::decodeWithFreeImage, 0, 0, 3, 3},
                    ProfileCase{"adobe-rgb.jpg", decoder::decodePicture, 56, 40, 3, 3},       // DCT scale 1/4
                    ProfileCase{"adobe-rgb.jpg", decoder::decodeWithFreeImage, 56, 40, 3, 3}, // and rescaled
                    ProfileCase{"prophoto-16bit.png", decoder::decodePicture, 0, 0, 3, 1},
                    ProfileCase{"prophoto-16bit.png", decoder::decodeWithFreeImage, 0, 0, 3, 1},
                    ProfileCase{"prophoto-16bit.png", decoder::decodePicture, 56, 40, 3, rescaledInProPhoto},
                    ProfileCase{"prophoto-16bit.png", decoder::decodeWithFreeImage, 56, 40, 3, rescaledInProPhoto},
                    ProfileCase{"swapped-red-green.png", decoder::decodePicture, 0, 0, 3, 1},
                    ProfileCase{"swapped-red-green.png", decoder::decodeWithFreeImage, 112, 80, 3, 1},
                    ProfileCase{"adobe-rgb-lossless.webp", decoder::decodePicture, 0, 0, 3, 1},
                    ProfileCase{"grey.jpg", decoder::decodePicture, 0, 0, 1, 3},
                    ProfileCase{"grey.jpg", decoder::decodeWithFreeImage, 0, 0, 1, 3}),
    [](const testing::TestParamInfo<ProfileCase>& info) {
        const ProfileCase& c = info.param;
        return caseName(c.file) +
               (c.decode == decoder::decodePicture ? "_OurReaders" : "_FreeImage") +
               (c.width == 0 ? "" : "_At" + std::to_string(c.width) + "x" + std::to_string(c.height));
    });

// The ProPhoto fixture's pixels repeated over 2064 x 2064 (past the most converted from
// 16 bits), in 16 bits or cut to 8, in a PNG with the fixture's profile.
Bytes largeProPhoto(bool sixteenBits) {
    const std::string path = fixtures + "/prophoto-16bit.png";
    const Bitmap tile(FreeImage_Load(FIF_PNG, path.c_str(), 0));
    const int tileWidth = static_cast<int>(FreeImage_GetWidth(tile.get()));
    const int tileHeight = static_cast<int>(FreeImage_GetHeight(tile.get()));
    constexpr int side = 2064;
    const Bitmap large(sixteenBits ? FreeImage_AllocateT(FIT_RGB16, side, side) : FreeImage_Allocate(side, side, 24));
    for (int y = 0; y < side; ++y) {
        const auto* source = reinterpret_cast<const FIRGB16*>(FreeImage_GetScanLine(tile.get(), y % tileHeight));
        BYTE* target = FreeImage_GetScanLine(large.get(), y);
        for (int x = 0; x < side; ++x) {
            const FIRGB16& pixel = source[x % tileWidth];
            if (sixteenBits) {
                reinterpret_cast<FIRGB16*>(target)[x] = pixel;
            } else {
                target[3 * x + FI_RGBA_RED] = static_cast<BYTE>(pixel.red >> 8);
                target[3 * x + FI_RGBA_GREEN] = static_cast<BYTE>(pixel.green >> 8);
                target[3 * x + FI_RGBA_BLUE] = static_cast<BYTE>(pixel.blue >> 8);
            }
        }
    }
    std::string unusable;
    return withPngColourProfile(savedToMemory(FIF_PNG, large.get(), PNG_Z_BEST_SPEED),
                                decoder::pngColourProfile(readBytes(path), decoder::PngPixels::colour, unusable));
}

// Converted from 8 bits, as fast as before 16 were read.
TEST_F(WithMessages, LargeSixteenBitPictureIsConvertedFromEightBits) {
    const DecodedPicture fromSixteen = decoded(decoder::decodePicture, largeProPhoto(true), "large.png");
    ASSERT_EQ(fromSixteen.width, 2064);
    EXPECT_EQ(fromSixteen.pixels, decoded(decoder::decodePicture, largeProPhoto(false), "large.png").pixels);
    EXPECT_EQ(lastMessage, "");
}

// The ProPhoto fixture's pixels with an alpha ramp (x mod 256, widened as 16 bits widen
// 8) beside them, in a 16-bit RGBA PNG with the fixture's profile.
Bytes proPhotoWithAlpha() {
    const std::string path = fixtures + "/prophoto-16bit.png";
    const Bitmap rgb(FreeImage_Load(FIF_PNG, path.c_str(), 0));
    const unsigned width = FreeImage_GetWidth(rgb.get()), height = FreeImage_GetHeight(rgb.get());
    const Bitmap rgba(FreeImage_AllocateT(FIT_RGBA16, static_cast<int>(width), static_cast<int>(height)));
    for (unsigned y = 0; y < height; ++y) {
        const auto* source = reinterpret_cast<const FIRGB16*>(FreeImage_GetScanLine(rgb.get(), static_cast<int>(y)));
        auto* target = reinterpret_cast<FIRGBA16*>(FreeImage_GetScanLine(rgba.get(), static_cast<int>(y)));
        for (unsigned x = 0; x < width; ++x) {
            target[x] = {source[x].red, source[x].green, source[x].blue, static_cast<WORD>(x % 256 * 257)};
        }
    }
    std::string unusable;
    return withPngColourProfile(savedToMemory(FIF_PNG, rgba.get(), 0),
                                decoder::pngColourProfile(readBytes(path), decoder::PngPixels::colour, unusable));
}

TEST_F(WithMessages, SixteenBitAlphaIsKeptThroughTheConversion) {
    const Bytes png = proPhotoWithAlpha();
    const std::string file = "prophoto-16bit.png";
    for (const Decoder decode : {decoder::decodePicture, decoder::decodeWithFreeImage}) {
        const DecodedPicture ours = decoded(decode, png, file);
        ASSERT_EQ(ours.channels, 4);
        EXPECT_LE(worstBlockDifference(ours, readBytes(fixtures + "/" + file + ".rgb")), 1);
        int wrongAlpha = 0;
        for (int y = 0; y < ours.height; ++y) {
            for (int x = 0; x < ours.width; ++x) {
                wrongAlpha += channelAt(ours, x, y, 3) != x % 256;
            }
        }
        EXPECT_EQ(wrongAlpha, 0);
        EXPECT_EQ(lastMessage, "");
    }
}

// --- Profiles that cannot be used ----------------------------------------------------------

const std::string png = "swapped-red-green.png";

Bytes pngWithProfile(const Bytes& profile, const std::string& picture = png) {
    return withPngColourProfile(readBytes(fixtures + "/" + picture), profile);
}

// Adobe RGB's profile with a tag count no profile has.
Bytes malformedTagTable() {
    Bytes profile = colourProfileOf(fixtures + "/adobe-rgb.jpg");
    constexpr std::size_t tagCountAt = 128;
    profile.at(tagCountAt) = 0x7f;
    return profile;
}

// Deflated to 100 kB, as a bomb would come.
Bytes hundredMegabytes() { return Bytes(std::size_t{100} << 20, 0); }

Bytes greyProfile() { return colourProfileOf(fixtures + "/grey.jpg"); }

// Adobe RGB's profile marked as for CMYK pixels, which no PNG holds.
Bytes cmykProfile() {
    Bytes profile = colourProfileOf(fixtures + "/adobe-rgb.jpg");
    const std::string cmyk = "CMYK";
    std::copy(cmyk.begin(), cmyk.end(), profile.begin() + 16);
    return profile;
}

// iCCP chunks as written by no encoder: a name, its terminator, zlib, then data that
// is not a zlib stream; and a name running to the chunk's end.
Bytes brokenZlib() { return {'i', 'c', 'c', 0, 0, 0x78, 0x9c, 0xff, 0xff, 0xff, 0xff}; }
Bytes nameWithoutTerminator() { return {'i', 'c', 'c'}; }

template <Bytes (*profile)()>
Bytes withProfile(const std::string& picture) {
    return pngWithProfile(profile(), picture);
}

template <Bytes (*data)()>
Bytes withIccpChunk(const std::string& picture) {
    return withPngChunk(pngWithProfile({}, picture), "iCCP", data());
}

struct RefusedCase {
    const char* name;
    const char* picture;
    Bytes (*profiled)(const std::string& picture);
    const char* why; // part of the note
};

std::ostream& operator<<(std::ostream& out, const RefusedCase& c) { return out << c.name; }

class RefusedProfile : public WithMessages, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedProfile, LeavesThePixelsAsDecodedAndSaysWhy) {
    const RefusedCase& c = GetParam();
    const DecodedPicture withoutProfile = decoded(decoder::decodePicture, pngWithProfile({}, c.picture), c.picture);
    const Bytes profiled = c.profiled(c.picture);
    for (const Decoder decode : {decoder::decodePicture, decoder::decodeWithFreeImage}) {
        lastMessage.clear();
        const DecodedPicture ours = decoded(decode, profiled, c.picture);
        EXPECT_EQ(ours.pixels, withoutProfile.pixels);
        EXPECT_TRUE(lastMessage.starts_with("its colour profile could not be used: ")) << lastMessage;
        EXPECT_NE(lastMessage.find(c.why), std::string::npos) << lastMessage;
        EXPECT_TRUE(lastMessage.ends_with("; shown without conversion")) << lastMessage;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, RefusedProfile,
    testing::Values(
        RefusedCase{"MalformedTagTable", png.c_str(), withProfile<malformedTagTable>, "Too many tags"},
        RefusedCase{"HundredMegabytes", png.c_str(), withProfile<hundredMegabytes>, "larger than 16 MiB"},
        RefusedCase{"GreyProfileOnRgb", png.c_str(), withProfile<greyProfile>, "for GRAY pixels"},
        RefusedCase{"CmykProfileOnRgb", png.c_str(), withProfile<cmykProfile>, "for CMYK pixels"},
        RefusedCase{"BrokenZlib", png.c_str(), withIccpChunk<brokenZlib>, "compressed data is broken"},
        RefusedCase{"NameWithoutTerminator", png.c_str(), withIccpChunk<nameWithoutTerminator>, "malformed"},
        // kept in 16 bits for the conversion, then cut as without a profile
        RefusedCase{"MalformedOnSixteenBits", "prophoto-16bit.png", withProfile<malformedTagTable>, "Too many tags"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// --- A profile too costly to apply ----------------------------------------------------------

// A v4 profile whose D2B0 tag holds three curves of 10000 segments (1 MB), each segment
// Y = X: Little CMS searches the segments one by one for every sample.
Bytes manySegmentProfile() {
    constexpr int segments = 10000;
    std::vector<cmsCurveSegment> pieces(segments);
    for (int i = 0; i < segments; ++i) {
        pieces[i].x0 = i == 0 ? -1e22f : static_cast<float>(i - 1) / (segments - 1);
        pieces[i].x1 = i == segments - 1 ? 1e22f : static_cast<float>(i) / (segments - 1);
        pieces[i].Type = 6; // Y = (aX + b)^g + c, from g, a, b, c
        pieces[i].Params[0] = pieces[i].Params[1] = 1;
    }
    const decoder::lcms::ToneCurve curve(cmsBuildSegmentedToneCurve(nullptr, segments, pieces.data()));
    cmsToneCurve* curves[] = {curve.get(), curve.get(), curve.get()};
    const decoder::lcms::Profile profile(
        cmsCreateRGBProfile(&decoder::lcms::d65, &decoder::lcms::srgbPrimaries, curves));
    cmsPipeline* toConnection = cmsPipelineAlloc(nullptr, 3, 3);
    cmsPipelineInsertStage(toConnection, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, curves));
    cmsWriteTag(profile.get(), cmsSigDToB0Tag, toConnection);
    cmsPipelineFree(toConnection);
    return decoder::lcms::savedProfile(profile.get());
}

// A 16-bit RGB PNG of a smooth ramp, with the profile.
Bytes sixteenBitPng(int width, int height, const Bytes& profile) {
    const Bitmap bitmap(FreeImage_AllocateT(FIT_RGB16, width, height));
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<FIRGB16*>(FreeImage_GetScanLine(bitmap.get(), y));
        for (int x = 0; x < width; ++x) {
            row[x] = {static_cast<WORD>(x * 65535 / width), static_cast<WORD>(y * 65535 / height), 30000};
        }
    }
    return withPngColourProfile(savedToMemory(FIF_PNG, bitmap.get(), PNG_Z_BEST_SPEED), profile);
}

// Converting 1024 x 768 pixels would take over half a minute of the helper's ten
// seconds; the same profile on 64 x 64 pixels is applied.
TEST_F(WithMessages, ProfileTooCostlyToApplyLeavesThePictureAsDecoded) {
    const Bytes profile = manySegmentProfile();
    ASSERT_GT(profile.size(), std::size_t{500000});
    const Bytes small = sixteenBitPng(64, 64, profile), large = sixteenBitPng(1024, 768, profile);
    for (const Decoder decode : {decoder::decodePicture, decoder::decodeWithFreeImage}) {
        lastMessage.clear();
        EXPECT_NE(decoded(decode, small, "small.png").pixels,
                  decoded(decode, withPngColourProfile(small, {}), "small.png").pixels);
        EXPECT_EQ(lastMessage, "");
        const DecodedPicture ours = decoded(decode, large, "large.png");
        EXPECT_EQ(ours.pixels, decoded(decode, withPngColourProfile(large, {}), "large.png").pixels);
        EXPECT_TRUE(lastMessage.starts_with("its colour profile could not be used: applying it would take about "))
            << lastMessage;
        EXPECT_TRUE(lastMessage.ends_with(" s of processor time, more than the 5 s allowed; shown without conversion"))
            << lastMessage;
    }
}

// --- Colours given by code points (H.273) ---------------------------------------------------

// Display P3 to sRGB in linear light, both with D65 white: the published matrix, apart
// from how our decoders build their profiles.
constexpr double displayP3ToSrgb[3][3] = {
    {1.2249401, -0.2249404, 0}, {-0.0420569, 1.0420571, 0}, {-0.0196376, -0.0786361, 1.0982735}};

double srgbToLinear(double value) { return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4); }

double linearToSrgb(double light) {
    light = std::clamp(light, 0.0, 1.0);
    return light <= 0.0031308 ? light * 12.92 : 1.055 * std::pow(light, 1 / 2.4) - 0.055;
}

// The picture's RGB taken as Display P3 (sRGB's curve) and shown in sRGB.
Bytes displayP3InSrgb(const DecodedPicture& stored) {
    Bytes shown;
    for (std::size_t at = 0; at < stored.pixels.size(); at += static_cast<std::size_t>(stored.channels)) {
        double light[3];
        for (int c = 0; c < 3; ++c) {
            light[c] = srgbToLinear(stored.pixels[at + static_cast<std::size_t>(c)] / 255.0);
        }
        for (const auto& row : displayP3ToSrgb) {
            const double value = row[0] * light[0] + row[1] * light[1] + row[2] * light[2];
            shown.push_back(static_cast<unsigned char>(std::lround(linearToSrgb(value) * 255)));
        }
    }
    return shown;
}

// swapped-red-green.png without its profile, as stored; the code point fixtures are it.
DecodedPicture storedPicture() {
    DecodedPicture stored = decoded(decoder::decodePicture, pngWithProfile({}), png);
    EXPECT_EQ(stored.channels, 3);
    return stored;
}

enum class Shown { inDisplayP3, asStored };

struct CodePointCase {
    const char* name;
    unsigned char primaries, transfer;
    bool overIccProfile; // the picture keeps its iCCP chunk, which cICP takes precedence over
    Shown shown;
    const char* note; // part of the note; empty: none
};

std::ostream& operator<<(std::ostream& out, const CodePointCase& c) { return out << c.name; }

class PngCodePoints : public WithMessages, public testing::WithParamInterface<CodePointCase> {};

TEST_P(PngCodePoints, ShownAsTheirCicpChunkDescribes) {
    const CodePointCase& c = GetParam();
    const DecodedPicture stored = storedPicture();
    const Bytes expected = c.shown == Shown::inDisplayP3 ? displayP3InSrgb(stored) : stored.pixels;
    if (c.shown == Shown::inDisplayP3) {
        ASSERT_GT(worstBlockDifference(stored, expected), 5) << "a missing conversion would pass";
    }
    const Bytes picture = c.overIccProfile ? readBytes(fixtures + "/" + png) : pngWithProfile({});
    const Bytes withCodePoints = withPngChunk(picture, "cICP", {c.primaries, c.transfer, 0, 1});
    for (const Decoder decode : {decoder::decodePicture, decoder::decodeWithFreeImage}) {
        lastMessage.clear();
        const DecodedPicture ours = decoded(decode, withCodePoints, png);
        ASSERT_EQ(ours.channels, 3);
        EXPECT_LE(worstBlockDifference(ours, expected), 1);
        if (c.shown == Shown::asStored) {
            EXPECT_EQ(ours.pixels, stored.pixels);
        }
        if (*c.note == 0) {
            EXPECT_EQ(lastMessage, "");
        } else {
            EXPECT_TRUE(lastMessage.starts_with("its colour profile could not be used: ")) << lastMessage;
            EXPECT_NE(lastMessage.find(c.note), std::string::npos) << lastMessage;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cicp, PngCodePoints,
                         testing::Values(CodePointCase{"DisplayP3", 12, 13, false, Shown::inDisplayP3, ""},
                                         CodePointCase{"DisplayP3OverIccProfile", 12, 13, true, Shown::inDisplayP3, ""},
                                         CodePointCase{"SrgbOverIccProfile", 1, 13, true, Shown::asStored, ""},
                                         CodePointCase{"UnknownPrimaries", 22, 13, false, Shown::asStored,
                                                       "colour primaries 22"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Colours given by gAMA and cHRM ----------------------------------------------------------

const Bytes linearGama = {0, 1, 0x86, 0xa0}; // gAMA 1.0: 100000

// gAMA 1.0 (linear light) with red's and green's chromaticities exchanged: the stored
// picture's green shown as red and its red as green, through sRGB's curve.
TEST_F(WithMessages, PngGammaAndChromaticitiesAreConvertedAsAProfile) {
    const DecodedPicture stored = storedPicture();
    Bytes expected;
    for (std::size_t at = 0; at < stored.pixels.size(); at += 3) {
        for (const std::size_t source : {at + 1, at, at + 2}) {
            expected.push_back(
                static_cast<unsigned char>(std::lround(linearToSrgb(stored.pixels[source] / 255.0) * 255)));
        }
    }
    const Bytes plain = pngWithProfile({});
    const auto isChrm = [&plain](std::size_t at) { return decoder::png::typeOf(plain, at) == "cHRM"; };
    const Bytes withoutChrm = decoder::png::withoutChunks(plain, isChrm).value_or(plain);
    const Bytes exchanged = {0, 0, 0x7a, 0x26, 0, 0, 0x80, 0x84,  // white 0.3127, 0.3290
                             0, 0, 0x75, 0x30, 0, 0, 0xea, 0x60,  // red at green's 0.30, 0.60
                             0, 0, 0xfa, 0x00, 0, 0, 0x80, 0xe8,  // green at red's 0.64, 0.33
                             0, 0, 0x3a, 0x98, 0, 0, 0x17, 0x70}; // blue 0.15, 0.06
    const Bytes picture = withPngChunk(withPngChunk(withoutChrm, "cHRM", exchanged), "gAMA", linearGama);
    for (const Decoder decode : {decoder::decodePicture, decoder::decodeWithFreeImage}) {
        lastMessage.clear();
        const DecodedPicture ours = decoded(decode, picture, png);
        ASSERT_EQ(ours.channels, 3);
        EXPECT_LE(worstBlockDifference(ours, expected), 1);
        EXPECT_EQ(lastMessage, "");
    }
}

// An sRGB chunk, and a profile, take precedence over gAMA: gAMA 1.0 beside them changes
// nothing.
TEST_F(WithMessages, SrgbAndIccpChunksTakePrecedenceOverGama) {
    const Bytes plain = pngWithProfile({}), profiled = readBytes(fixtures + "/" + png);
    const Bytes srgb = withPngChunk(plain, "sRGB", {0}); // perceptual intent
    for (const Decoder decode : {decoder::decodePicture, decoder::decodeWithFreeImage}) {
        EXPECT_EQ(decoded(decode, withPngChunk(srgb, "gAMA", linearGama), png).pixels,
                  decoded(decode, srgb, png).pixels);
        EXPECT_EQ(decoded(decode, withPngChunk(profiled, "gAMA", linearGama), png).pixels,
                  decoded(decode, profiled, png).pixels);
        EXPECT_EQ(lastMessage, "");
    }
}

// heif-enc's AVIF of the stored picture, its nclx box leaving the colours unspecified
// (scripts/make-colour-fixtures.sh), and with code points written into that box.
const std::string avif = "code-points.avif";

Bytes avifWithCodePoints(unsigned char primaries, unsigned char transfer) {
    Bytes bytes = readBytes(fixtures + "/" + avif);
    const std::string box = "colrnclx"; // then primaries, transfer, matrix: 16 bits each
    const auto at = std::search(bytes.begin(), bytes.end(), box.begin(), box.end());
    if (bytes.end() - at >= 12) {
        at[9] = primaries;
        at[11] = transfer;
    }
    return bytes;
}

TEST_F(WithMessages, AvifIsShownAsItsNclxBoxDescribes) {
    const DecodedPicture stored = decoded(decoder::decodePicture, readBytes(fixtures + "/" + avif), avif);
    ASSERT_EQ(stored.channels, 3);
    EXPECT_EQ(lastMessage, "");
    const Bytes expected = displayP3InSrgb(stored);
    ASSERT_GT(worstBlockDifference(stored, expected), 5) << "a missing conversion would pass";
    EXPECT_LE(worstBlockDifference(decoded(decoder::decodePicture, avifWithCodePoints(12, 13), avif), expected), 1);
    EXPECT_EQ(lastMessage, "");
}

// --- HDR (PQ, HLG): tone-mapped the same way in every container --------------------------------

constexpr unsigned char pq = 16, hlg = 18, bt2100 = 9;

Bytes pngWithCicp(const Bytes& png, unsigned char transfer) {
    return withPngChunk(png, "cICP", {bt2100, transfer, 0, 1});
}

// The stored picture in a JPEG XL whose colour encoding says BT.2100 primaries with the
// transfer: lossless, libjxl gives the pixels back as they are; lossy (XYB), in the
// space the decoder asks for.
Bytes jxlOfStored(unsigned char transfer, bool lossless = true) {
    const DecodedPicture stored = storedPicture();
    const JxlEncoderPtr encoder = JxlEncoderMake(nullptr);
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = static_cast<std::uint32_t>(stored.width);
    info.ysize = static_cast<std::uint32_t>(stored.height);
    info.bits_per_sample = 8;
    info.uses_original_profile = lossless ? JXL_TRUE : JXL_FALSE;
    JxlColorEncoding colour{};
    colour.color_space = JXL_COLOR_SPACE_RGB;
    colour.white_point = JXL_WHITE_POINT_D65;
    colour.primaries = JXL_PRIMARIES_2100;
    colour.transfer_function = static_cast<JxlTransferFunction>(transfer);
    colour.rendering_intent = JXL_RENDERING_INTENT_RELATIVE;
    JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(encoder.get(), nullptr);
    const JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    const bool set = JxlEncoderSetBasicInfo(encoder.get(), &info) == JXL_ENC_SUCCESS &&
                     JxlEncoderSetColorEncoding(encoder.get(), &colour) == JXL_ENC_SUCCESS &&
                     JxlEncoderSetFrameLossless(settings, lossless ? JXL_TRUE : JXL_FALSE) == JXL_ENC_SUCCESS &&
                     JxlEncoderAddImageFrame(settings, &format, stored.pixels.data(), stored.pixels.size()) ==
                         JXL_ENC_SUCCESS;
    EXPECT_TRUE(set);
    JxlEncoderCloseInput(encoder.get());
    Bytes encoded(1 << 16);
    std::uint8_t* next = encoded.data();
    std::size_t room = encoded.size();
    while (JxlEncoderProcessOutput(encoder.get(), &next, &room) == JXL_ENC_NEED_MORE_OUTPUT) {
        const auto used = static_cast<std::size_t>(next - encoded.data());
        encoded.resize(encoded.size() * 2);
        next = encoded.data() + used;
        room = encoded.size() - used;
    }
    encoded.resize(static_cast<std::size_t>(next - encoded.data()));
    return encoded;
}

Bytes losslessJxl(unsigned char transfer) { return jxlOfStored(transfer); }

// The stored picture widened to 16 bits a sample (v * 257: the same signal) in a PNG
// with a cICP chunk: read whole, not cut to 8 bits first.
Bytes sixteenBitPng(unsigned char transfer) {
    const DecodedPicture stored = storedPicture();
    const Bitmap wide(FreeImage_AllocateT(FIT_RGB16, stored.width, stored.height));
    for (int y = 0; y < stored.height; ++y) {
        auto* row = reinterpret_cast<FIRGB16*>(FreeImage_GetScanLine(wide.get(), stored.height - 1 - y));
        for (int x = 0; x < stored.width; ++x) {
            const auto at = static_cast<std::size_t>((y * stored.width + x) * 3);
            row[x] = FIRGB16{static_cast<WORD>(stored.pixels[at] * 257), static_cast<WORD>(stored.pixels[at + 1] * 257),
                             static_cast<WORD>(stored.pixels[at + 2] * 257)};
        }
    }
    return pngWithCicp(savedToMemory(FIF_PNG, wide.get(), 0), transfer);
}

struct HdrCase {
    const char* name;
    unsigned char transfer;
    Bytes (*picture)(unsigned char transfer);
    const char* file; // its name, for the decoder
};

std::ostream& operator<<(std::ostream& out, const HdrCase& c) { return out << c.name; }

class HdrContainers : public WithMessages, public testing::WithParamInterface<HdrCase> {};

// The stored picture with a cICP chunk is the reference every container is held to.
TEST_P(HdrContainers, ToneMappedAsThePngWithTheCodePoints) {
    const HdrCase& c = GetParam();
    const DecodedPicture stored = storedPicture();
    const DecodedPicture reference = decoded(decoder::decodePicture, pngWithCicp(pngWithProfile({}), c.transfer), png);
    ASSERT_GT(worstBlockDifference(reference, stored.pixels), 5) << "a missing tone mapping would pass";
    lastMessage.clear();
    const DecodedPicture ours = decoded(decoder::decodePicture, c.picture(c.transfer), c.file);
    ASSERT_EQ(ours.channels, 3);
    EXPECT_LE(worstBlockDifference(ours, reference.pixels), 2);
    const auto transfer = c.transfer == pq ? decoder::HdrTransfer::pq : decoder::HdrTransfer::hlg;
    EXPECT_EQ(lastMessage, decoder::toneMappedNote(transfer));
}

Bytes pngCicpOverIccProfile(unsigned char transfer) { return pngWithCicp(readBytes(fixtures + "/" + png), transfer); }

// The profile Little CMS makes of the code points, with its cicp tag, in the PNG's iCCP.
Bytes pngIccProfileWithCicpTag(unsigned char transfer) {
    std::string unusable;
    return pngWithProfile(decoder::profileOfCodePoints({bt2100, transfer}, unusable));
}

Bytes avifWithNclx(unsigned char transfer) { return avifWithCodePoints(bt2100, transfer); }

// libjxl 0.9 dropped the pixel format argument of the colour profile queries.
#if JPEGXL_NUMERIC_VERSION < JPEGXL_COMPUTE_NUMERIC_VERSION(0, 9, 0)
#define PROFILE_OF_DATA nullptr, JXL_COLOR_PROFILE_TARGET_DATA
#else
#define PROFILE_OF_DATA JXL_COLOR_PROFILE_TARGET_DATA
#endif

// The profile libjxl 0.7 makes of an HDR colour encoding: no cicp tag, its description
// "RGB_D65_202_Rel_PeQ" (or "_HLG").
Bytes pngLibjxlProfile(unsigned char transfer) {
    const Bytes jxl = jxlOfStored(transfer);
    const JxlDecoderPtr decoder = JxlDecoderMake(nullptr);
    JxlDecoderSubscribeEvents(decoder.get(), JXL_DEC_COLOR_ENCODING);
    JxlDecoderSetInput(decoder.get(), jxl.data(), jxl.size());
    std::size_t size = 0;
    const bool read = JxlDecoderProcessInput(decoder.get()) == JXL_DEC_COLOR_ENCODING &&
                      JxlDecoderGetICCProfileSize(decoder.get(), PROFILE_OF_DATA, &size) ==
                          JXL_DEC_SUCCESS;
    Bytes profile(size);
    EXPECT_TRUE(read && JxlDecoderGetColorAsICCProfile(decoder.get(), PROFILE_OF_DATA, profile.data(), size) == JXL_DEC_SUCCESS);
    return pngWithProfile(profile);
}

INSTANTIATE_TEST_SUITE_P(
    Hdr, HdrContainers,
    testing::Values(HdrCase{"PngCicpPqOverIccProfile", pq, pngCicpOverIccProfile, "hdr.png"},
                    HdrCase{"PngIccProfileCicpTagPq", pq, pngIccProfileWithCicpTag, "hdr.png"},
                    HdrCase{"SixteenBitPngCicpPq", pq, sixteenBitPng, "hdr.png"},
                    HdrCase{"AvifNclxPq", pq, avifWithNclx, "hdr.avif"},
                    HdrCase{"JpegXlPq", pq, losslessJxl, "hdr.jxl"},
                    HdrCase{"PngLibjxlProfilePq", pq, pngLibjxlProfile, "hdr.png"},
                    HdrCase{"PngIccProfileCicpTagHlg", hlg, pngIccProfileWithCicpTag, "hdr.png"},
                    HdrCase{"SixteenBitPngCicpHlg", hlg, sixteenBitPng, "hdr.png"},
                    HdrCase{"AvifNclxHlg", hlg, avifWithNclx, "hdr.avif"},
                    HdrCase{"JpegXlHlg", hlg, losslessJxl, "hdr.jxl"},
                    HdrCase{"PngLibjxlProfileHlg", hlg, pngLibjxlProfile, "hdr.png"}),
    [](const auto& info) { return std::string(info.param.name); });

// libjxl is asked for a lossy picture's pixels in its own HDR space, not sRGB, to be
// tone-mapped as any other; its loss moves the tiles more than the table allows.
TEST_F(WithMessages, LossyJpegXlIsToneMappedToo) {
    const DecodedPicture ours = decoded(decoder::decodePicture, jxlOfStored(pq, false), "hdr.jxl");
    ASSERT_EQ(ours.channels, 3);
    EXPECT_EQ(lastMessage, decoder::toneMappedNote(decoder::HdrTransfer::pq));
}

struct KnownPoint {
    const char* name;
    unsigned char transfer;
    Rgb signal, shown;
};

std::ostream& operator<<(std::ostream& out, const KnownPoint& c) { return out << c.name; }

class ToneMappingOperator : public testing::TestWithParam<KnownPoint> {};

TEST_P(ToneMappingOperator, GivesTheValuesWorkedOutByHand) {
    const KnownPoint& c = GetParam();
    TempDir temp;
    const std::string path = temp.file("flat.png");
    writeSolidPicture(path, 8, 8, c.signal);
    const DecodedPicture ours = decoded(decoder::decodePicture, pngWithCicp(readBytes(path), c.transfer), "flat.png");
    ASSERT_EQ(ours.channels, 3);
    const unsigned char expected[] = {c.shown.r, c.shown.g, c.shown.b};
    for (int channel = 0; channel < 3; ++channel) {
        EXPECT_NEAR(channelAt(ours, 4, 4, channel), expected[channel], 1) << "channel " << channel;
    }
}

// Worked out from the standards' formulas on their own: BT.2100's PQ EOTF, or its HLG
// inverse OETF and OOTF (1000 cd/m², gamma 1.2); BT.2390's EETF from 0-1000 cd/m² to a
// 203 cd/m² peak; BT.2087's BT.2020-to-BT.709 matrix; sRGB's curve. 8-bit PQ code 148
// is 202 cd/m², HDR reference white; HLG's is 75 % (191).
INSTANTIATE_TEST_SUITE_P(
    Hdr, ToneMappingOperator,
    testing::Values(KnownPoint{"PqBlack", pq, {0, 0, 0}, {0, 0, 0}},
                    KnownPoint{"PqReferenceWhite", pq, {148, 148, 148}, {229, 229, 229}},
                    KnownPoint{"PqHundredCandelas", pq, {130, 130, 130}, {187, 187, 187}},
                    KnownPoint{"PqPeakClipped", pq, {255, 255, 255}, {255, 255, 255}},
                    KnownPoint{"PqColour", pq, {140, 120, 100}, {243, 148, 96}},
                    KnownPoint{"HlgBlack", hlg, {0, 0, 0}, {0, 0, 0}},
                    KnownPoint{"HlgReferenceWhite", hlg, {191, 191, 191}, {229, 229, 229}},
                    KnownPoint{"HlgColour", hlg, {170, 150, 120}, {214, 166, 129}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- No conversion where none is due ---------------------------------------------------------

// Exactly FreeImage's own reading, which knows nothing of colour profiles.
TEST_F(WithMessages, PictureWithoutAProfileIsLeftAsStored) {
    TempDir temp;
    const std::string path = temp.file("plain.png");
    writeBytes(path, pngWithProfile({}));
    const DecodedPicture stored = redFirst(Bitmap(FreeImage_Load(FIF_PNG, path.c_str(), 0)).get());
    ASSERT_EQ(stored.channels, 3);
    EXPECT_EQ(decoded(decoder::decodePicture, readBytes(path), png).pixels, stored.pixels);
    EXPECT_EQ(decoded(decoder::decodeWithFreeImage, readBytes(path), png).pixels, stored.pixels);
}

} // namespace
