// Pictures with an embedded colour profile are shown as ImageMagick shows them converted
// to sRGB (`convert FILE -profile sRGB.icc`, the references beside the fixtures, made by
// scripts/make-colour-fixtures.sh), on every decoding path; a profile that cannot be
// used leaves the pixels as decoded and says why.
#include "decode.h"
#include "fidelity_decode.h"
#include "fixtures.h"
#include "pngProfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <ostream>
#include <regex>
#include <string>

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
        return std::regex_replace(c.file, std::regex("\\W+"), "_") +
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
                                decoder::pngColourProfile(readBytes(path), unusable));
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
                                decoder::pngColourProfile(readBytes(path), unusable));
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

struct RefusedCase {
    const char* name;
    const char* picture;
    Bytes (*profile)();
    const char* why; // part of the note
};

std::ostream& operator<<(std::ostream& out, const RefusedCase& c) { return out << c.name; }

class RefusedProfile : public WithMessages, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedProfile, LeavesThePixelsAsDecodedAndSaysWhy) {
    const RefusedCase& c = GetParam();
    const Bytes profile = c.profile();
    ASSERT_FALSE(profile.empty());
    const DecodedPicture withoutProfile = decoded(decoder::decodePicture, pngWithProfile({}, c.picture), c.picture);
    const Bytes profiled = pngWithProfile(profile, c.picture);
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
    testing::Values(RefusedCase{"MalformedTagTable", png.c_str(), malformedTagTable, "Too many tags"},
                    RefusedCase{"HundredMegabytes", png.c_str(), hundredMegabytes, "larger than 16 MiB"},
                    RefusedCase{"GreyProfileOnRgb", png.c_str(), greyProfile, "for GRAY pixels"},
                    // kept in 16 bits for the conversion, then cut as without a profile
                    RefusedCase{"MalformedOnSixteenBits", "prophoto-16bit.png", malformedTagTable, "Too many tags"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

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
                                         CodePointCase{"HdrPq", 9, 16, false, Shown::asStored, "HDR (PQ)"},
                                         CodePointCase{"UnknownPrimaries", 22, 13, false, Shown::asStored,
                                                       "colour primaries 22"}),
                         [](const auto& info) { return std::string(info.param.name); });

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
    EXPECT_EQ(decoded(decoder::decodePicture, avifWithCodePoints(9, 18), avif).pixels, stored.pixels);
    EXPECT_NE(lastMessage.find("could not be used: its colours are HDR (HLG)"), std::string::npos) << lastMessage;
}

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
