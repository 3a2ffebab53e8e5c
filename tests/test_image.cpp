// Picture decoding and rescaling, on small fixtures that each test writes with
// FreeImage into a fresh temporary folder.
#include "fixtures.h"
#include "ofDataPath.h"
#include "ofImage.h"

#include <FreeImage.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Float grey is scaled so that its least value becomes 0 and its greatest 255.
void writeFloatGrey(const fs::path& file) {
    FIBITMAP* bitmap = FreeImage_AllocateT(FIT_FLOAT, fixtureWidth, fixtureHeight);
    fillRows<float>(bitmap, [](int x, int y) { return static_cast<float>(greyAt(x, y)) / 255.0F; });
    save(bitmap, FIF_PFM, file);
}

// Tone mapping keeps black black and brings the brightest white to full white.
void writeFloatRgb(const fs::path& file) {
    FIBITMAP* bitmap = FreeImage_AllocateT(FIT_RGBF, fixtureWidth, fixtureHeight);
    fillRows<FIRGBF>(bitmap, [](int x, int y) {
        const float value = static_cast<float>(x + y) / (fixtureWidth + fixtureHeight - 2);
        return FIRGBF{value, value, value};
    });
    save(bitmap, FIF_PFM, file);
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
    CaptureStderr();
    EXPECT_TRUE(image.loadImage(file.string()));
    EXPECT_EQ(GetCapturedStderr(), "");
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
        DecodeCase{"Jpeg", "photo.jpg", writeJpeg, 3, jpegWidth, jpegHeight, red, yellow, 10},
        // Turned a quarter clockwise: the bottom-left corner comes to the top-left.
        DecodeCase{"JpegWithExifOrientation", "rotated.jpg", writeRotatedJpeg, 3, jpegHeight, jpegWidth, blue, green,
                   10},
        DecodeCase{"SymbolicLink", "link.png", writeLink, 3, w, h, rgbAt(0, 0), rgbAt(w - 1, h - 1), 0}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// FreeImage's PICT reader never returns on this; its XPM reader reads past the short
// row; its WBMP reader spends seconds on 8 bytes claiming 34464x34464 pixels.
void writeNotAPict(const fs::path& file) { writeTextFile(file.string(), "hello"); }
void writeHugeWbmp(const fs::path& file) { writeBytes(file, {0x00, 0x00, 0x86, 0x8d, 0x20, 0x86, 0x8d, 0x20}); }
void writeShortRowXpm(const fs::path& file) {
    writeTextFile(file.string(), "/* XPM */\nstatic char *x[] = {\n\"34 2 1 2\",\n\"aa c #000000\",\n"
                                 "\"aaaaaaaaaaaaaaa\",\n\"aa\"\n};\n");
}

void writeText(const fs::path& file) { writeTextFile(file.string(), "not a picture\n"); }
void writeEmpty(const fs::path& file) { std::ofstream{file}; }
void makeDirectory(const fs::path& file) { fs::create_directory(file); }
void makeFifo(const fs::path& file) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }
void makeNothing(const fs::path&) {}

// A PNG whose header claims 100000 x 100000 pixels.
void writeOversizedPng(const fs::path& file) { writePngHeaderClaiming(file, 100000, 100000, 0); }

struct FailureCase {
    const char* name;
    const char* file;
    void (*make)(const fs::path&);
    const char* secondLine;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.file; }

class LoadFailure : public ImageFiles, public testing::WithParamInterface<FailureCase> {};

// Each case loads a good picture first, so the failure must also drop it.
TEST_P(LoadFailure, LeavesPictureEmptyAndLogsTheError) {
    const FailureCase& c = GetParam();
    writeRgb(dir / "good.png");
    const fs::path file = dir / c.file;
    c.make(file);
    ofImage image;
    ASSERT_TRUE(image.loadImage((dir / "good.png").string()));
    CaptureStderr();
    EXPECT_FALSE(image.loadImage(file.string()));
    EXPECT_EQ(GetCapturedStderr(), loadError(file.string()) + c.secondLine);
    expectEmpty(image);
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoadFailure,
    testing::Values(FailureCase{"TextFile", "notes.txt", writeText, ""},
                    FailureCase{"EmptyFile", "empty.png", writeEmpty, ""},
                    FailureCase{"Directory", "folder.png", makeDirectory, ""},
                    FailureCase{"Fifo", "pipe.png", makeFifo, ""},
                    FailureCase{"MissingFile", "missing.png", makeNothing, ""},
                    FailureCase{"NotAPict", "hello.pct", writeNotAPict, ""},
                    FailureCase{"XpmWithShortRow", "short.xpm", writeShortRowXpm, ""},
                    FailureCase{"WbmpClaimingHugeSize", "huge.wbmp", writeHugeWbmp, ""},
                    FailureCase{"HeaderOverPixelLimit", "huge.png", writeOversizedPng,
                                "[error  ] ofImage: loadImage(): 100000x100000 pixels is more than the limit of "
                                "134217728\n"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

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
    EXPECT_EQ(GetCapturedStderr(), loadError(dir.string() + "/missing.png"));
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
// stay within a level, whichever scale the size asks for.
class JpegAtShownSize : public testing::TestWithParam<std::pair<int, int>> {
protected:
    static void SetUpTestSuite() {
        writePicture(photo.string(), photoWidth, photoHeight, 3, [](int x, int y) {
            const double wave = std::sin(x * 0.013) * std::cos(y * 0.021);
            return std::array<unsigned char, 4>{static_cast<unsigned char>(120 + 100 * wave),
                                                static_cast<unsigned char>(x * 200 / photoWidth + (x * y) % 13),
                                                static_cast<unsigned char>(y * 250 / photoHeight), 255};
        });
    }
    static void TearDownTestSuite() { fs::remove(photo); }

    static constexpr int photoWidth = 2000, photoHeight = 1200;
    static inline const fs::path photo =
        fs::temp_directory_path() / ("tessella-test-photo-" + std::to_string(getpid()) + ".jpg");
};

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

std::vector<double> accurateBlockMeans(const fs::path& file, int width, int height) {
    FIBITMAP* full = FreeImage_Load(FIF_JPEG, file.c_str(), JPEG_ACCURATE);
    FIBITMAP* scaled = FreeImage_Rescale(full, width, height, FILTER_BICUBIC);
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width * height * 3));
    FreeImage_ConvertToRawBits(pixels.data(), scaled, width * 3, 24, 0, 0, 0, TRUE);
    FreeImage_Unload(scaled);
    FreeImage_Unload(full);
    for (std::size_t i = 0; i < pixels.size(); i += 3) {
        std::swap(pixels[i + FI_RGBA_RED], pixels[i + FI_RGBA_BLUE]);
    }
    return blockMeans(pixels.data(), width, height);
}

TEST_P(JpegAtShownSize, KeepsFullSizeUntilResizedThenMatchesAnAccurateDecode) {
    const auto [width, height] = GetParam();
    ofImage image;
    ASSERT_TRUE(image.loadImage(photo.string()));
    EXPECT_EQ(image.getWidth(), photoWidth);
    EXPECT_EQ(image.getHeight(), photoHeight);
    image.resize(width, height);
    ASSERT_EQ(image.getWidth(), width);
    ASSERT_EQ(image.getHeight(), height);
    ASSERT_EQ(image.getNumChannels(), 3);
    const std::vector<double> ours = blockMeans(image.getPixels(), width, height);
    const std::vector<double> reference = accurateBlockMeans(photo, width, height);
    ASSERT_EQ(ours.size(), reference.size());
    double worst = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        worst = std::max(worst, std::abs(ours[i] - reference[i]));
    }
    EXPECT_LT(worst, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Scales, JpegAtShownSize,
                         testing::Values(std::pair{1024, 614}, // no reduction covers it: full decode
                                         std::pair{500, 300},  // a quarter, exactly
                                         std::pair{400, 240},  // a quarter, then bicubic
                                         std::pair{250, 150},  // an eighth, exactly
                                         std::pair{64, 400}),  // unequal scales: the height decides
                         [](const auto& info) {
                             return std::to_string(info.param.first) + "x" + std::to_string(info.param.second);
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

TEST_F(ImageFiles, JpegGoneBeforeItIsDecodedLeavesAnEmptyPictureAndSaysSo) {
    const fs::path file = dir / "gone.jpg";
    writeJpeg(file);
    ofImage image;
    ASSERT_TRUE(image.loadImage(file.string()));
    fs::remove(file);
    CaptureStderr();
    image.resize(jpegWidth / 2, jpegHeight / 2);
    EXPECT_EQ(GetCapturedStderr(), loadError(file.string()));
    expectEmpty(image);
}

} // namespace
