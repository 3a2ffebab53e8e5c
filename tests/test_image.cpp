// Picture decoding and rescaling, on small fixtures that each test writes with
// FreeImage into a fresh temporary folder.
#include "detail/ofPaths.h"
#include "detail/ofPictureLoads.h"
#include "fixtures.h"
#include "ofDataPath.h"
#include "ofImage.h"

#include <FreeImage.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

using Colour = std::vector<int>; // red first, one entry per channel

// An odd width makes FreeImage pad its rows; unequal sides make a transposition show.
constexpr int fixtureWidth = 3;
constexpr int fixtureHeight = 2;

// Every channel differs between the corners, and red from blue, so a flip, a
// mirror or a blue-first order changes the first or the last pixel.
Colour rgbaAt(int x, int y) { return {10 + 60 * x, 20 + 100 * y, 250 - 60 * x - 100 * y, 255 - 70 * x}; }
Colour rgbAt(int x, int y) { return {10 + 60 * x, 20 + 100 * y, 250 - 60 * x - 100 * y}; }
int greyAt(int x, int y) { return 10 + 60 * x + 100 * y; }

RGBQUAD quad(const Colour& colour) {
    RGBQUAD q{};
    q.rgbRed = static_cast<BYTE>(colour[0]);
    q.rgbGreen = static_cast<BYTE>(colour[1]);
    q.rgbBlue = static_cast<BYTE>(colour[2]);
    q.rgbReserved = static_cast<BYTE>(colour.size() > 3 ? colour[3] : 255);
    return q;
}

// FreeImage counts rows from the bottom.
int fromBottom(FIBITMAP* bitmap, int y) { return static_cast<int>(FreeImage_GetHeight(bitmap)) - 1 - y; }

// Calls visit(x, y) for every pixel of a fixture.
template <typename Visit>
void forEachFixturePixel(Visit visit) {
    for (int y = 0; y < fixtureHeight; ++y) {
        for (int x = 0; x < fixtureWidth; ++x) {
            visit(x, y);
        }
    }
}

// Fills a fixture whose rows are arrays of Pixel with pixelAt(x, y).
template <typename Pixel, typename PixelAt>
void fillRows(FIBITMAP* bitmap, PixelAt pixelAt) {
    for (int y = 0; y < fixtureHeight; ++y) {
        auto* row = reinterpret_cast<Pixel*>(FreeImage_GetScanLine(bitmap, fromBottom(bitmap, y)));
        for (int x = 0; x < fixtureWidth; ++x) {
            row[x] = pixelAt(x, y);
        }
    }
}

void setColour(FIBITMAP* bitmap, int x, int y, const Colour& colour) {
    RGBQUAD q = quad(colour);
    FreeImage_SetPixelColor(bitmap, x, fromBottom(bitmap, y), &q);
}

void setIndex(FIBITMAP* bitmap, int x, int y, int index) {
    BYTE value = static_cast<BYTE>(index);
    FreeImage_SetPixelIndex(bitmap, x, fromBottom(bitmap, y), &value);
}

void save(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format, const fs::path& file, int flags = 0) {
    const bool saved = FreeImage_Save(format, bitmap, file.c_str(), flags);
    FreeImage_Unload(bitmap);
    ASSERT_TRUE(saved) << file;
}

FIBITMAP* trueColour(unsigned bpp) {
    FIBITMAP* bitmap = FreeImage_Allocate(fixtureWidth, fixtureHeight, static_cast<int>(bpp));
    forEachFixturePixel([bitmap](int x, int y) { setColour(bitmap, x, y, rgbaAt(x, y)); });
    return bitmap;
}

void writeRgb(const fs::path& file) { save(trueColour(24), FIF_PNG, file); }
// libtiff would print its warnings about FreeImage's own tags straight to stderr.
void writeRgbTiff(const fs::path& file) { save(trueColour(24), FIF_TIFF, file); }
void writeRgba(const fs::path& file) { save(trueColour(32), FIF_PNG, file); }

// FreeImage gives a new 8-bit picture a linear grey palette.
FIBITMAP* greyIndices() {
    FIBITMAP* bitmap = FreeImage_Allocate(fixtureWidth, fixtureHeight, 8);
    forEachFixturePixel([bitmap](int x, int y) { setIndex(bitmap, x, y, greyAt(x, y)); });
    return bitmap;
}

void writeGrey(const fs::path& file) { save(greyIndices(), FIF_PNG, file); }

// BMP keeps a white-to-black palette as it is (PNG would store plain grey).
void writeInvertedGrey(const fs::path& file) {
    FIBITMAP* bitmap = greyIndices();
    RGBQUAD* palette = FreeImage_GetPalette(bitmap);
    for (int i = 0; i < 256; ++i) {
        palette[i] = quad({255 - i, 255 - i, 255 - i});
    }
    save(bitmap, FIF_BMP, file);
}

FIBITMAP* paletteIndices() {
    FIBITMAP* bitmap = FreeImage_Allocate(fixtureWidth, fixtureHeight, 8);
    RGBQUAD* palette = FreeImage_GetPalette(bitmap);
    forEachFixturePixel([bitmap, palette](int x, int y) {
        const int index = x + fixtureWidth * y;
        palette[index] = quad(rgbAt(x, y));
        setIndex(bitmap, x, y, index);
    });
    return bitmap;
}

void writePalette(const fs::path& file) { save(paletteIndices(), FIF_PNG, file); }

void writeTransparentPalette(const fs::path& file) {
    FIBITMAP* bitmap = paletteIndices();
    BYTE alpha[fixtureWidth * fixtureHeight];
    forEachFixturePixel([&alpha](int x, int y) { alpha[x + fixtureWidth * y] = static_cast<BYTE>(rgbaAt(x, y)[3]); });
    FreeImage_SetTransparencyTable(bitmap, alpha, fixtureWidth * fixtureHeight);
    save(bitmap, FIF_PNG, file);
}

void writeOneBit(const fs::path& file) {
    FIBITMAP* bitmap = FreeImage_Allocate(fixtureWidth, fixtureHeight, 1);
    RGBQUAD* palette = FreeImage_GetPalette(bitmap);
    palette[0] = quad(rgbAt(0, 0));
    palette[1] = quad(rgbAt(fixtureWidth - 1, fixtureHeight - 1));
    forEachFixturePixel([bitmap](int x, int y) { setIndex(bitmap, x, y, (x + y) % 2); });
    save(bitmap, FIF_PNG, file);
}

// 16-bit samples of v * 257 have v as their high byte.
void writeRgb16(const fs::path& file) {
    FIBITMAP* bitmap = FreeImage_AllocateT(FIT_RGB16, fixtureWidth, fixtureHeight);
    fillRows<FIRGB16>(bitmap, [](int x, int y) {
        const Colour colour = rgbAt(x, y);
        return FIRGB16{static_cast<WORD>(colour[0] * 257), static_cast<WORD>(colour[1] * 257),
                       static_cast<WORD>(colour[2] * 257)};
    });
    save(bitmap, FIF_PNG, file);
}

void writeGrey16(const fs::path& file) {
    FIBITMAP* bitmap = FreeImage_AllocateT(FIT_UINT16, fixtureWidth, fixtureHeight);
    fillRows<WORD>(bitmap, [](int x, int y) { return static_cast<WORD>(greyAt(x, y) * 257); });
    save(bitmap, FIF_PNG, file);
}

// A PFM stores its rows bottom first; FreeImage's writer stores them top first.
void savePfm(FIBITMAP* bitmap, const fs::path& file) {
    FreeImage_FlipVertical(bitmap);
    save(bitmap, FIF_PFM, file);
}

// Float samples span 0..1 from the first pixel to the last, which become 0 and 255.
void writeFloatGrey(const fs::path& file) {
    FIBITMAP* bitmap = FreeImage_AllocateT(FIT_FLOAT, fixtureWidth, fixtureHeight);
    const float last = static_cast<float>(greyAt(fixtureWidth - 1, fixtureHeight - 1) - greyAt(0, 0));
    fillRows<float>(bitmap, [last](int x, int y) { return static_cast<float>(greyAt(x, y) - greyAt(0, 0)) / last; });
    savePfm(bitmap, file);
}

void writeFloatRgb(const fs::path& file) {
    FIBITMAP* bitmap = FreeImage_AllocateT(FIT_RGBF, fixtureWidth, fixtureHeight);
    fillRows<FIRGBF>(bitmap, [](int x, int y) {
        const float value = static_cast<float>(x + y) / (fixtureWidth + fixtureHeight - 2);
        return FIRGBF{value, value, value};
    });
    savePfm(bitmap, file);
}

// JPEG is lossy: large flat quadrants keep the corners close to their colours.
constexpr int jpegWidth = 24;
constexpr int jpegHeight = 16;
const Colour red = {220, 40, 40};
const Colour green = {40, 220, 40};
const Colour blue = {40, 40, 220};
const Colour yellow = {220, 220, 40};

void writeJpeg(const fs::path& file) {
    FIBITMAP* bitmap = FreeImage_Allocate(jpegWidth, jpegHeight, 24);
    for (int y = 0; y < jpegHeight; ++y) {
        for (int x = 0; x < jpegWidth; ++x) {
            const bool top = y < jpegHeight / 2;
            const bool left = x < jpegWidth / 2;
            setColour(bitmap, x, y, top ? (left ? red : green) : (left ? blue : yellow));
        }
    }
    save(bitmap, FIF_JPEG, file, JPEG_QUALITYSUPERB | JPEG_SUBSAMPLING_444);
}

// Its scans pass our own header reading.
void writeProgressiveJpeg(const fs::path& file) {
    writeJpeg(file);
    FIBITMAP* bitmap = FreeImage_Load(FIF_JPEG, file.c_str(), JPEG_ACCURATE);
    save(bitmap, FIF_JPEG, file, JPEG_QUALITYSUPERB | JPEG_SUBSAMPLING_444 | JPEG_PROGRESSIVE);
}

// Adds an Exif block whose one tag, Orientation 6, says the stored picture is
// to be shown turned a quarter clockwise.
void writeRotatedJpeg(const fs::path& file) {
    writeJpeg(file);
    const std::vector<unsigned char> exif = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0,    0,    'M', 'M',
                                             0,    0x2A, 0,    0,    0,   8,   0,   1,   0x01, 0x12, 0,   3,
                                             0,    0,    0,    1,    0,   6,   0,   0,   0,    0,    0,   0};
    std::vector<unsigned char> bytes = readBytes(file);
    bytes.insert(bytes.begin() + 2, exif.begin(), exif.end());
    writeBytes(file, bytes);
}

void writeLink(const fs::path& file) {
    const fs::path target = file.parent_path() / "link-target.png";
    writeRgb(target);
    fs::create_symlink(target, file);
}

Colour pixelAt(ofImage& image, int x, int y) {
    const unsigned char* pixels = image.getPixels(); // decodes first where decoding was deferred
    const int channels = image.getNumChannels();
    const unsigned char* pixel = pixels + (y * static_cast<int>(image.getWidth()) + x) * channels;
    return Colour(pixel, pixel + channels);
}

testing::AssertionResult coloursMatch(const Colour& actual, const Colour& expected, int tolerance) {
    bool match = actual.size() == expected.size();
    for (std::size_t i = 0; match && i < actual.size(); ++i) {
        match = std::abs(actual[i] - expected[i]) <= tolerance;
    }
    if (match) {
        return testing::AssertionSuccess();
    }
    auto text = [](const Colour& colour) {
        std::string result;
        for (int value : colour) {
            result += result.empty() ? "(" : ",";
            result += std::to_string(value);
        }
        return result + ")";
    };
    return testing::AssertionFailure() << "got " << text(actual) << ", expected " << text(expected) << " within "
                                       << tolerance;
}

void expectEmpty(ofImage& image) {
    EXPECT_EQ(image.getWidth(), 0);
    EXPECT_EQ(image.getHeight(), 0);
    EXPECT_EQ(image.getNumChannels(), 0);
    EXPECT_EQ(image.getPixels(), nullptr);
}

std::string loadError(const std::string& path) {
    return "[error  ] ofImage: loadImage(): couldn't load image from \"" + path + "\"\n";
}

class ImageFiles : public testing::Test {
protected:
    TempDir temp;
    const fs::path dir = temp.path();
};

struct DecodeCase {
    const char* name;
    const char* file;
    void (*write)(const fs::path&);
    int channels;
    int width;
    int height;
    Colour first; // top-left
    Colour last;  // bottom-right
    int tolerance;
};

void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.file; }

class Decoding : public ImageFiles, public testing::WithParamInterface<DecodeCase> {};

TEST_P(Decoding, GivesChannelsSizeAndCornerPixelsRedFirstTopRowFirst) {
    const DecodeCase& c = GetParam();
    const fs::path file = dir / c.file;
    c.write(file);
    ofImage image;
    CaptureStdout();
    CaptureStderr();
    EXPECT_TRUE(image.loadImage(file.string()));
    // Known from the header alone, before the decode, and as the decode gives them.
    const std::array<float, 3> fromHeader{image.getWidth(), image.getHeight(),
                                          static_cast<float>(image.getNumChannels())};
    image.getPixels(); // decoded here
    EXPECT_EQ(fromHeader,
              (std::array<float, 3>{image.getWidth(), image.getHeight(), static_cast<float>(image.getNumChannels())}));
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(GetCapturedStdout(), "");
    ASSERT_EQ(image.getNumChannels(), c.channels);
    ASSERT_EQ(image.getWidth(), c.width);
    ASSERT_EQ(image.getHeight(), c.height);
    EXPECT_TRUE(coloursMatch(pixelAt(image, 0, 0), c.first, c.tolerance));
    EXPECT_TRUE(coloursMatch(pixelAt(image, c.width - 1, c.height - 1), c.last, c.tolerance));
}

constexpr int w = fixtureWidth;
constexpr int h = fixtureHeight;

INSTANTIATE_TEST_SUITE_P(
    Fixtures, Decoding,
    testing::Values(
        DecodeCase{"Rgb24", "rgb.png", writeRgb, 3, w, h, rgbAt(0, 0), rgbAt(w - 1, h - 1), 0},
        DecodeCase{"Rgba32", "rgba.png", writeRgba, 4, w, h, rgbaAt(0, 0), rgbaAt(w - 1, h - 1), 0},
        DecodeCase{"Grey8", "grey.png", writeGrey, 1, w, h, {greyAt(0, 0)}, {greyAt(w - 1, h - 1)}, 0},
        DecodeCase{"WhiteToBlackPalette", "inverted.bmp", writeInvertedGrey, 3, w, h, {245, 245, 245}, {25, 25, 25}, 0},
        DecodeCase{"Palette", "palette.png", writePalette, 3, w, h, rgbAt(0, 0), rgbAt(w - 1, h - 1), 0},
        DecodeCase{"TransparentPalette", "palette-alpha.png", writeTransparentPalette, 4, w, h, rgbaAt(0, 0),
                   rgbaAt(w - 1, h - 1), 0},
        DecodeCase{"OneBit", "one-bit.png", writeOneBit, 3, w, h, rgbAt(0, 0), rgbAt(w - 1, h - 1), 0},
        DecodeCase{"Rgb16", "rgb16.png", writeRgb16, 3, w, h, rgbAt(0, 0), rgbAt(w - 1, h - 1), 0},
        DecodeCase{"Grey16", "grey16.png", writeGrey16, 3, w, h, Colour(3, greyAt(0, 0)),
                   Colour(3, greyAt(w - 1, h - 1)), 0},
        DecodeCase{"FloatGrey", "float-grey.pfm", writeFloatGrey, 3, w, h, {0, 0, 0}, {255, 255, 255}, 0},
        DecodeCase{"FloatRgb", "float-rgb.pfm", writeFloatRgb, 3, w, h, {0, 0, 0}, {255, 255, 255}, 0},
        DecodeCase{"Tiff", "rgb.tif", writeRgbTiff, 3, w, h, rgbAt(0, 0), rgbAt(w - 1, h - 1), 0},
        DecodeCase{"Jpeg", "photo.jpg", writeJpeg, 3, jpegWidth, jpegHeight, red, yellow, 10},
        DecodeCase{"ProgressiveJpeg", "progressive.jpg", writeProgressiveJpeg, 3, jpegWidth, jpegHeight, red, yellow,
                   10},
        // Turned a quarter clockwise: the bottom-left corner comes to the top-left.
        DecodeCase{"JpegWithExifOrientation", "rotated.jpg", writeRotatedJpeg, 3, jpegHeight, jpegWidth, blue, green,
                   10},
        DecodeCase{"SymbolicLink", "link.png", writeLink, 3, w, h, rgbAt(0, 0), rgbAt(w - 1, h - 1), 0}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// FreeImage's PICT reader never returns on this; its WBMP reader asks for gigabytes on
// 8 bytes claiming 34464x34464 pixels. Each costs the decoder helper, not the program.
void writeNotAPict(const fs::path& file) { writeTextFile(file.string(), "hello"); }
void writeHugeWbmp(const fs::path& file) { writeBytes(file, {0x00, 0x00, 0x86, 0x8d, 0x20, 0x86, 0x8d, 0x20}); }

void writeText(const fs::path& file) { writeTextFile(file.string(), "not a picture\n"); }
void writeEmpty(const fs::path& file) { std::ofstream{file}; }
void makeDirectory(const fs::path& file) { fs::create_directory(file); }
void makeFifo(const fs::path& file) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }
void makeNothing(const fs::path&) {}

// A PNG whose header claims 100000 x 100000 pixels.
void writeOversizedPng(const fs::path& file) { writePngHeaderClaiming(file, 100000, 100000, 0); }

void writeTextNamedPng(const fs::path& file) { writeTextFile(file.string(), "not a picture\n"); }
void writeProgressiveJpegClaiming65000Squared(const fs::path& file) {
    writeJpegClaiming(file.string(), 65000, 65000, true);
}
void writeBaselineJpegClaiming65000Squared(const fs::path& file) {
    writeJpegClaiming(file.string(), 65000, 65000, false);
}
void writeJpegOfManyScans(const fs::path& file) { writeJpegMarkersWithScans(file.string(), 301); }

std::string reasonLine(const std::string& reason) { return "[error  ] ofImage: loadImage(): " + reason + "\n"; }

struct FailureCase {
    const char* name;
    const char* file;
    void (*make)(const fs::path&);
    const char* reason;
    bool opens = true; // the file opens, so the failure comes with its header, after loadImage returns
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.file; }

class LoadFailure : public ImageFiles, public testing::WithParamInterface<FailureCase> {};

// Each case loads a good picture first, so the failure must also drop it.
TEST_P(LoadFailure, LeavesPictureEmptyAndLogsTheErrorAndWhy) {
    const FailureCase& c = GetParam();
    writeRgb(dir / "good.png");
    const fs::path file = dir / c.file;
    c.make(file);
    ofImage image;
    ASSERT_TRUE(image.loadImage((dir / "good.png").string()));
    ASSERT_GT(image.getWidth(), 0);
    CaptureStderr();
    EXPECT_EQ(image.loadImage(file.string()), c.opens);
    expectEmpty(image);
    EXPECT_EQ(GetCapturedStderr(), loadError(file.string()) + reasonLine(c.reason));
}

constexpr const char* notAFormatWeRead = "not a picture in a format FreeImage reads";
constexpr const char* claim65000Squared = "65000x65000 pixels is more than the limit of 134217728";

INSTANTIATE_TEST_SUITE_P(
    Files, LoadFailure,
    testing::Values(FailureCase{"TextFile", "notes.txt", writeText, notAFormatWeRead},
                    FailureCase{"TextNamedPng", "notes.png", writeTextNamedPng, "FreeImage could not decode it"},
                    FailureCase{"EmptyFile", "empty.png", writeEmpty, "an empty file", false},
                    FailureCase{"Directory", "folder.png", makeDirectory, "a folder, not a file", false},
                    FailureCase{"Fifo", "pipe.png", makeFifo, "not a regular file", false},
                    FailureCase{"MissingFile", "missing.png", makeNothing, "no such file", false},
                    FailureCase{"WbmpClaimingHugeSize", "huge.wbmp", writeHugeWbmp,
                                "the decoder needed more than 3072 MB"},
                    FailureCase{"HeaderOverPixelLimit", "huge.png", writeOversizedPng,
                                "100000x100000 pixels is more than the limit of 134217728"},
                    FailureCase{"ProgressiveJpegOverPixelLimit", "huge-progressive.jpg",
                                writeProgressiveJpegClaiming65000Squared, claim65000Squared},
                    FailureCase{"BaselineJpegOverPixelLimit", "huge-baseline.jpg",
                                writeBaselineJpegClaiming65000Squared, claim65000Squared},
                    FailureCase{"JpegOfTooManyScans", "scans.jpg", writeJpegOfManyScans,
                                "more than 300 scans in one JPEG, which would take minutes to decode"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The hang is ended by the helper's processor-time limit, or by the wall-clock limit
// on a machine too busy to give it that much time.
TEST_F(ImageFiles, HangingPictLeavesPictureEmptyAndSaysTheDecoderStopped) {
    const fs::path file = dir / "hello.pct";
    writeNotAPict(file);
    ofImage image;
    CaptureStderr();
    EXPECT_TRUE(image.loadImage(file.string()));
    expectEmpty(image);
    const std::string logged = GetCapturedStderr();
    EXPECT_EQ(logged.substr(0, loadError(file.string()).size()), loadError(file.string()));
    const auto stopped = [&logged](int seconds) {
        return logged.ends_with("loadImage(): the decoder stopped after " + std::to_string(seconds) + " s\n");
    };
    EXPECT_TRUE(stopped(10) || stopped(20)) << logged;
    expectEmpty(image);
}

class DataPath : public ImageFiles {
protected:
    void TearDown() override { ofSetDataPathRoot("data/"); }
};

TEST_F(DataPath, RelativeNameIsUnderRootAndAbsolutePathIsUnchanged) {
    writeRgb(dir / "rgb.png");
    fs::create_directory(dir / "elsewhere");
    writeGrey(dir / "elsewhere" / "grey.png");
    ofSetDataPathRoot(dir.string() + "/");
    ofImage image;

    EXPECT_TRUE(image.loadImage("rgb.png"));
    EXPECT_EQ(image.getNumChannels(), 3);

    EXPECT_TRUE(image.loadImage((dir / "elsewhere" / "grey.png").string()));
    EXPECT_EQ(image.getNumChannels(), 1);

    CaptureStderr();
    EXPECT_FALSE(image.loadImage("missing.png"));
    EXPECT_EQ(GetCapturedStderr(), loadError(dir.string() + "/missing.png") + reasonLine("no such file"));
}

// The window system hands over a drop's entries; the kit opens them as they are,
// never inside the data folder, and names what no local file can be.
TEST_F(DataPath, DroppedNamesAreUsedAsDroppedAndSayWhyTheyAreNoFile) {
    writeRgb(dir / "rgb.png");
    ofSetDataPathRoot(dir.string() + "/");
    const std::string url = "https://example.com/x.jpg";
    ofkit::detail::rememberDrop({url, "rgb.png", "data:image/png;base64,AAAA"});
    ofImage image;
    CaptureStderr();
    EXPECT_FALSE(image.loadImage(url));
    EXPECT_FALSE(image.loadImage("rgb.png")); // in the data folder, but dropped as a bare name
    EXPECT_FALSE(image.loadImage("data:image/png;base64,AAAA"));
    EXPECT_EQ(GetCapturedStderr(), loadError(url) + reasonLine("a web address, not a file") + loadError("rgb.png") +
                                       reasonLine("not an absolute path") + loadError("data:image/png;base64,AAAA") +
                                       reasonLine("not an absolute path"));
    ofkit::detail::rememberDrop({});
    EXPECT_TRUE(image.loadImage("rgb.png")); // the program's own name again
}

TEST_F(ImageFiles, TruncatedJpegDecodesWithFreeImageWarningOnStdout) {
    const fs::path file = dir / "cut.jpg";
    writeJpeg(file);
    std::vector<unsigned char> bytes = readBytes(file);
    ASSERT_GT(bytes.size(), 40u);
    bytes.erase(bytes.end() - 40, bytes.end()); // cuts into the scan data, which comes after all the headers
    writeBytes(file, bytes);
    ofImage image;
    CaptureStdout();
    EXPECT_TRUE(image.loadImage(file.string()));
    EXPECT_NE(image.getPixels(), nullptr); // the scan data is read here
    EXPECT_EQ(GetCapturedStdout(), "[warning] ofImage: Premature end of JPEG file\n");
    EXPECT_EQ(image.getWidth(), jpegWidth);
    EXPECT_EQ(image.getHeight(), jpegHeight);
    EXPECT_EQ(image.getNumChannels(), 3);
}

// How HDR colours were shown is a notice, not a warning.
TEST_F(ImageFiles, ToneMappedHdrPictureIsANoticeOnStdout) {
    const fs::path file = dir / "hdr.png";
    writeSolidPicture(file.string(), 8, 8, {148, 148, 148});
    writeBytes(file.string(), withPngChunk(readBytes(file.string()), "cICP", {9, 16, 0, 1})); // BT.2100 PQ
    ofImage image;
    CaptureStdout();
    EXPECT_TRUE(image.loadImage(file.string()));
    EXPECT_NE(image.getPixels(), nullptr);
    EXPECT_EQ(GetCapturedStdout(), "[notice ] ofImage: its colours are HDR (PQ), tone-mapped to sRGB\n");
}

// Top half: left and right colours; bottom half: one colour. 8 x 8 pixels.
struct ResizeCase {
    const char* name;
    Colour topLeft;
    Colour topRight;
    Colour bottom;
};

void writeHalves(const fs::path& file, const ResizeCase& c) {
    const int channels = static_cast<int>(c.topLeft.size());
    FIBITMAP* bitmap = FreeImage_Allocate(8, 8, 8 * channels);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            const Colour& colour = y >= 4 ? c.bottom : x < 4 ? c.topLeft : c.topRight;
            if (channels == 1) {
                setIndex(bitmap, x, y, colour[0]);
            } else {
                setColour(bitmap, x, y, colour);
            }
        }
    }
    save(bitmap, FIF_PNG, file);
}

void PrintTo(const ResizeCase& c, std::ostream* out) { *out << c.name; }

class Resizing : public ImageFiles, public testing::WithParamInterface<ResizeCase> {};

TEST_P(Resizing, GivesExactSizeAndKeepsChannelsOrderAndOrientation) {
    const ResizeCase& c = GetParam();
    writeHalves(dir / "halves.png", c);
    ofImage image;
    ASSERT_TRUE(image.loadImage((dir / "halves.png").string()));
    image.resize(4, 6);
    ASSERT_EQ(image.getWidth(), 4);
    ASSERT_EQ(image.getHeight(), 6);
    ASSERT_EQ(image.getNumChannels(), static_cast<int>(c.topLeft.size()));
    EXPECT_TRUE(coloursMatch(pixelAt(image, 0, 0), c.topLeft, 8));
    EXPECT_TRUE(coloursMatch(pixelAt(image, 3, 0), c.topRight, 8));
    EXPECT_TRUE(coloursMatch(pixelAt(image, 0, 5), c.bottom, 8));
    EXPECT_TRUE(coloursMatch(pixelAt(image, 3, 5), c.bottom, 8));
}

INSTANTIATE_TEST_SUITE_P(Channels, Resizing,
                         testing::Values(ResizeCase{"Grey", {220}, {30}, {120}},
                                         ResizeCase{"Rgb", {220, 30, 30}, {30, 30, 220}, {200, 100, 50}},
                                         ResizeCase{
                                             "Rgba", {220, 30, 30, 255}, {30, 30, 220, 160}, {200, 100, 50, 90}}),
                         [](const testing::TestParamInfo<ResizeCase>& info) { return std::string(info.param.name); });

TEST_F(ImageFiles, ResizeToCurrentSizeChangesNothing) {
    writeRgb(dir / "rgb.png");
    ofImage image;
    ASSERT_TRUE(image.loadImage((dir / "rgb.png").string()));
    const unsigned char* before = image.getPixels();
    const Colour corner = pixelAt(image, 0, 0);
    image.resize(fixtureWidth, fixtureHeight);
    EXPECT_EQ(image.getPixels(), before);
    EXPECT_EQ(pixelAt(image, 0, 0), corner);
}

TEST_F(ImageFiles, ResizeWithSideBelowOneEmptiesPicture) {
    writeRgb(dir / "rgb.png");
    for (const auto& [width, height] : {std::pair{0, 4}, std::pair{4, 0}, std::pair{-1, 4}, std::pair{4, -3}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        ofImage image;
        ASSERT_TRUE(image.loadImage((dir / "rgb.png").string()));
        image.resize(width, height);
        expectEmpty(image);
    }
}

TEST(ImageResize, EmptyPictureStaysEmptyWithoutError) {
    ofImage image;
    CaptureStderr();
    image.resize(4, 4);
    EXPECT_EQ(GetCapturedStderr(), "");
    expectEmpty(image);
}

TEST_F(ImageFiles, ResizeOverPixelLimitIsRefusedAndKeepsPicture) {
    writeRgb(dir / "rgb.png");
    ofImage image;
    ASSERT_TRUE(image.loadImage((dir / "rgb.png").string()));
    CaptureStderr();
    image.resize(16384, 16384);
    EXPECT_EQ(GetCapturedStderr(),
              "[error  ] ofImage: resize(): 16384x16384 pixels is more than the limit of 134217728\n");
    EXPECT_EQ(image.getWidth(), fixtureWidth);
    EXPECT_EQ(image.getHeight(), fixtureHeight);
}

// A large JPEG is decoded once its shown size is known, at a reduced DCT scale.
// Against an accurate full decode rescaled the same way, its 32x32 block means
// stay within a level, whichever scale the size asks for (within a few where a
// side is no multiple of the scale: the scaled decode's last pixel then stands for
// fewer pixels than the others, which shifts the rest a little). Where the size is a
// DCT scale of the picture exactly (libjpeg's scaled side is the side divided by
// the scale, rounded up), the pixels are those of FreeImage's decode at that scale,
// byte for byte: a decode at another scale, rescaled, would differ.
struct ShownSize {
    int photo; // index into JpegAtShownSize::photos
    int width, height;
    int exactScale;   // the denominator whose decode gives this size; 0 where none does
    double tolerance; // of the block means, in levels
};

class JpegAtShownSize : public testing::TestWithParam<ShownSize> {
protected:
    struct Photo {
        int width, height;
        fs::path file;
    };

    static void SetUpTestSuite() {
        for (const Photo& photo : photos) {
            writePicture(photo.file.string(), photo.width, photo.height, 3, [&photo](int x, int y) {
                const double wave = std::sin(x * 0.013) * std::cos(y * 0.021);
                return std::array<unsigned char, 4>{static_cast<unsigned char>(120 + 100 * wave),
                                                    static_cast<unsigned char>(x * 200 / photo.width + (x * y) % 13),
                                                    static_cast<unsigned char>(y * 250 / photo.height), 255};
            });
        }
    }
    static void TearDownTestSuite() {
        for (const Photo& photo : photos) {
            fs::remove(photo.file);
        }
    }

    static fs::path photoFile(const char* size) {
        return fs::temp_directory_path() /
               ("tessella-test-photo-" + std::string(size) + "-" + std::to_string(getpid()) + ".jpg");
    }
    // Sides that are multiples of 8, and sides that are not.
    static inline const std::array<Photo, 2> photos{Photo{2000, 1200, photoFile("2000x1200")},
                                                    Photo{2001, 1201, photoFile("2001x1201")}};
};

void PrintTo(const ShownSize& c, std::ostream* out) { *out << c.width << "x" << c.height; }

std::vector<double> blockMeans(const unsigned char* pixels, int width, int height) {
    std::vector<double> means;
    for (int by = 0; by + 32 <= height; by += 32) {
        for (int bx = 0; bx + 32 <= width; bx += 32) {
            for (int channel = 0; channel < 3; ++channel) {
                double sum = 0;
                for (int y = by; y < by + 32; ++y) {
                    for (int x = bx; x < bx + 32; ++x) {
                        sum += pixels[(y * width + x) * 3 + channel];
                    }
                }
                means.push_back(sum / 1024);
            }
        }
    }
    return means;
}

// Red-first rows, top row first, as the kit hands them out.
std::vector<unsigned char> packedRgb(FIBITMAP* bitmap) {
    const int width = static_cast<int>(FreeImage_GetWidth(bitmap));
    const int height = static_cast<int>(FreeImage_GetHeight(bitmap));
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width * height * 3));
    FreeImage_ConvertToRawBits(pixels.data(), bitmap, width * 3, 24, 0, 0, 0, TRUE);
    for (std::size_t i = 0; i < pixels.size(); i += 3) {
        std::swap(pixels[i + FI_RGBA_RED], pixels[i + FI_RGBA_BLUE]);
    }
    return pixels;
}

std::vector<double> accurateBlockMeans(const fs::path& file, int width, int height) {
    FIBITMAP* full = FreeImage_Load(FIF_JPEG, file.c_str(), JPEG_ACCURATE);
    FIBITMAP* scaled = FreeImage_Rescale(full, width, height, FILTER_BICUBIC);
    const std::vector<unsigned char> pixels = packedRgb(scaled);
    FreeImage_Unload(scaled);
    FreeImage_Unload(full);
    return blockMeans(pixels.data(), width, height);
}

// FreeImage's decode at 1/scale, which must come out at exactly w x h.
std::vector<unsigned char> decodedAtScale(const fs::path& file, int longerSide, int scale, int width, int height) {
    // FreeImage takes the denominator from the longer side over the size asked for.
    FIBITMAP* bitmap = FreeImage_Load(FIF_JPEG, file.c_str(), JPEG_ACCURATE | (longerSide / scale) << 16);
    EXPECT_EQ(FreeImage_GetWidth(bitmap), static_cast<unsigned>(width));
    EXPECT_EQ(FreeImage_GetHeight(bitmap), static_cast<unsigned>(height));
    std::vector<unsigned char> pixels = packedRgb(bitmap);
    FreeImage_Unload(bitmap);
    return pixels;
}

TEST_P(JpegAtShownSize, KeepsFullSizeUntilResizedThenMatchesADecodeAtItsScale) {
    const ShownSize& c = GetParam();
    const Photo& photo = photos[static_cast<std::size_t>(c.photo)];
    ofImage image;
    ASSERT_TRUE(image.loadImage(photo.file.string()));
    EXPECT_EQ(image.getWidth(), photo.width);
    EXPECT_EQ(image.getHeight(), photo.height);
    image.resize(c.width, c.height);
    ASSERT_EQ(image.getWidth(), c.width);
    ASSERT_EQ(image.getHeight(), c.height);
    ASSERT_EQ(image.getNumChannels(), 3);
    const unsigned char* pixels = image.getPixels();
    const std::vector<double> ours = blockMeans(pixels, c.width, c.height);
    const std::vector<double> reference = accurateBlockMeans(photo.file, c.width, c.height);
    ASSERT_EQ(ours.size(), reference.size());
    double worst = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        worst = std::max(worst, std::abs(ours[i] - reference[i]));
    }
    EXPECT_LT(worst, c.tolerance);
    if (c.exactScale > 0) {
        const std::vector<unsigned char> atScale =
            decodedAtScale(photo.file, std::max(photo.width, photo.height), c.exactScale, c.width, c.height);
        EXPECT_TRUE(std::equal(atScale.begin(), atScale.end(), pixels)) << "not decoded at 1/" << c.exactScale;
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, JpegAtShownSize,
                         testing::Values(ShownSize{0, 1024, 614, 0, 1}, // no reduction covers it: full decode
                                         ShownSize{0, 1000, 600, 2, 1}, // a half, exactly
                                         ShownSize{0, 500, 300, 4, 1},  // a quarter, exactly
                                         ShownSize{0, 400, 240, 0, 1},  // a quarter, then bicubic
                                         ShownSize{0, 250, 150, 8, 1},  // an eighth, exactly
                                         ShownSize{0, 64, 400, 0, 1},   // unequal scales: the height decides
                                         ShownSize{1, 1001, 601, 2, 4}, // odd sides: scaled sides round up
                                         ShownSize{1, 501, 301, 4, 4}, ShownSize{1, 251, 151, 8, 4},
                                         ShownSize{1, 400, 240, 0, 4}),
                         [](const auto& info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height) +
                                    (info.param.photo == 1 ? "OfOddSides" : "");
                         });

TEST_F(ImageFiles, JpegPixelsBeforeAnyResizeAreTheFullPicture) {
    writeRotatedJpeg(dir / "rotated.jpg");
    ofImage image;
    ASSERT_TRUE(image.loadImage((dir / "rotated.jpg").string()));
    EXPECT_EQ(image.getWidth(), jpegHeight); // turned a quarter by its Exif orientation
    EXPECT_EQ(image.getHeight(), jpegWidth);
    ASSERT_NE(image.getPixels(), nullptr);
    EXPECT_EQ(image.getWidth(), jpegHeight);
    EXPECT_EQ(image.getHeight(), jpegWidth);
}

// Whatever takes the JPEG's name between its check and its decode, the decode
// reads the file that was checked.
struct SwapCase {
    const char* name;
    void (*swap)(const fs::path& file);
};

void PrintTo(const SwapCase& c, std::ostream* out) { *out << c.name; }

void removeFile(const fs::path& file) { fs::remove(file); }
void swapForFifo(const fs::path& file) {
    fs::remove(file);
    makeFifo(file);
}
void swapForJpegClaiming20000Squared(const fs::path& file) {
    const fs::path other = file.string() + ".new";
    writeJpegClaiming(other.string(), 20000, 20000, true);
    fs::rename(other, file);
}

class JpegSwapped : public ImageFiles, public testing::WithParamInterface<SwapCase> {};

TEST_P(JpegSwapped, AfterLoadingIsDecodedAsChecked) {
    const fs::path file = dir / "swapped.jpg";
    writeJpeg(file);
    ofImage image;
    ASSERT_TRUE(image.loadImage(file.string()));
    GetParam().swap(file);
    CaptureStderr();
    image.resize(jpegWidth / 2, jpegHeight / 2);
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_EQ(image.getWidth(), jpegWidth / 2);
    EXPECT_TRUE(coloursMatch(pixelAt(image, 0, 0), red, 10));
}

INSTANTIATE_TEST_SUITE_P(Names, JpegSwapped,
                         testing::Values(SwapCase{"Removed", removeFile}, SwapCase{"ForAFifo", swapForFifo},
                                         SwapCase{"ForAnOversizeJpeg", swapForJpegClaiming20000Squared}),
                         [](const testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.name); });

struct MachineCase {
    const char* name;
    std::size_t processors;
    std::uint64_t memoryGiB;
    std::size_t helpers;
};

void PrintTo(const MachineCase& machine, std::ostream* out) { *out << machine.name; }

class HelpersAtOnce : public testing::TestWithParam<MachineCase> {};

// One helper per processor, while their memory limits (3 GiB each) together stay
// within half the machine's memory: never fewer than one.
TEST_P(HelpersAtOnce, KeepTheirMemoryLimitsWithinHalfTheMachine) {
    const MachineCase& machine = GetParam();
    EXPECT_EQ(ofkit::detail::helpersAtOnce(machine.processors, machine.memoryGiB << 30), machine.helpers);
}

INSTANTIATE_TEST_SUITE_P(Machines, HelpersAtOnce,
                         testing::Values(MachineCase{"TwoCoresPlentyOfMemory", 2, 24, 2},
                                         MachineCase{"SixteenCores32GiB", 16, 32, 5},
                                         MachineCase{"EightCores8GiB", 8, 8, 1},
                                         MachineCase{"FourCores2GiB", 4, 2, 1},
                                         MachineCase{"MemoryUnknown", 4, 0, 1}),
                         [](const testing::TestParamInfo<MachineCase>& info) { return std::string(info.param.name); });

// Each JPEG still to decode holds its file open: a drop of more of them than the
// soft limit on open files allows must still load every one.
TEST_F(ImageFiles, MoreJpegsThanTheSoftOpenFileLimitAllLoad) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max < 1024) {
        GTEST_SKIP() << "hard limit on open files too low to show it";
    }
    rlimit lowered = before;
    lowered.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const fs::path file = dir / "many.jpg";
    writeJpeg(file);
    std::vector<ofImage> pictures(300);
    int loaded = 0;
    for (ofImage& picture : pictures) {
        loaded += picture.loadImage(file.string()) ? 1 : 0;
    }
    pictures.clear();
    setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_EQ(loaded, 300);
}

int openDescriptors() {
    const fs::directory_iterator entries("/proc/self/fd");
    return static_cast<int>(std::distance(begin(entries), end(entries))) - 1; // less the listing's own
}

// Loads `count` copies of the JPEG under a hard limit of open files leaving room for
// `room` more, and decodes the last: 0 when it decodes whole.
int loadUnderHardOpenFileLimit(const fs::path& file, int count, int room) {
    ofkit::detail::settlePictureLoads(); // the files of loads inherited from the tests before are closed first
    const rlim_t limit = static_cast<rlim_t>(openDescriptors() + room);
    const rlimit hard{limit, limit};
    if (setrlimit(RLIMIT_NOFILE, &hard) != 0) {
        return 2;
    }
    std::vector<ofImage> pictures(static_cast<std::size_t>(count));
    for (ofImage& picture : pictures) {
        picture.loadImage(file.string());
    }
    return pictures.back().getPixels() != nullptr && pictures.back().getWidth() == jpegWidth ? 0 : 1;
}

// Under a hard limit the kit cannot raise, the older pictures of a load give up their
// files for the newer ones, and say only that; every request still gets its
// descriptors, and the last picture decodes.
TEST_F(ImageFiles, MoreJpegsThanTheHardOpenFileLimitAllowsStillDecodeTheLast) {
    const fs::path file = dir / "many.jpg";
    writeJpeg(file);
    const std::string tooManyFiles = R"(\[error  \] ofImage: loadImage\(\): couldn't load image from "[^"]*"
\[error  \] ofImage: loadImage\(\): too many files open at once
)";
    EXPECT_EXIT(std::exit(loadUnderHardOpenFileLimit(file, 12, 12)), testing::ExitedWithCode(0),
                "^(" + tooManyFiles + ")+$");
}

// A copy of the program made by fork (a death test here, a renderer's worker) leaves
// the loads it inherited to the program: waiting on them there would take their
// answers, and the program would read that its decoder's server had ended.
TEST_F(ImageFiles, ForkWithALoadInFlightLeavesItToTheProgram) {
    const fs::path file = dir / "shared.jpg";
    writeJpeg(file);
    ofImage image;
    ASSERT_TRUE(image.loadImage(file.string())); // its header is being read
    EXPECT_EXIT(
        {
            ofImage own;
            std::exit(own.loadImage(file.string()) && own.getWidth() == jpegWidth ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    CaptureStderr();
    EXPECT_EQ(image.getWidth(), jpegWidth);
    EXPECT_EQ(GetCapturedStderr(), "");
}

// Written in place, the checked file itself is no longer what was checked.
TEST_F(ImageFiles, JpegWrittenToAfterLoadingLeavesAnEmptyPictureAndSaysSo) {
    const fs::path file = dir / "rewritten.jpg";
    writeJpeg(file);
    ofImage image;
    ASSERT_TRUE(image.loadImage(file.string()));
    const std::vector<unsigned char> bytes = readBytes(file);
    writeBytes(file, bytes); // truncates and writes the same inode
    CaptureStderr();
    image.resize(jpegWidth / 2, jpegHeight / 2);
    EXPECT_EQ(GetCapturedStderr(),
              loadError(file.string()) + reasonLine("the file changed after its header was checked"));
    expectEmpty(image);
}

// A copy shares the open file: each decodes it, in either order, and the last one
// gone closes it.
TEST_F(ImageFiles, CopiesOfAJpegStillToDecodeEachDecodeIt) {
    const fs::path file = dir / "shared.jpg";
    writeJpeg(file);
    std::vector<ofImage> copies(1);
    ASSERT_TRUE(copies[0].loadImage(file.string()));
    copies.push_back(copies[0]);
    fs::remove(file);
    copies[1].resize(jpegWidth / 2, jpegHeight / 2);
    copies.erase(copies.begin() + 1);
    EXPECT_TRUE(coloursMatch(pixelAt(copies[0], jpegWidth - 1, jpegHeight - 1), yellow, 10));
}

} // namespace
