// The per-frame analysis without a window: fitting, grid, window shape, the mean
// buffers, the block means and the grid lines' grey.
#include "detail/ofWindow.h"
#include "fixtures.h"
#include "ofApp.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace {

using Pixel = std::array<unsigned char, 4>;

class Mosaic : public testing::Test {
protected:
    void SetUp() override {
        testing::internal::CaptureStderr(); // the resource pictures are not there
        app.setup();
        testing::internal::GetCapturedStderr();
        ofSetWindowShape(400, 400);
    }

    void dropAndUpdate(const std::string& path) {
        app.dragEvent(ofDragInfo{{path}, {}});
        app.update();
    }

    TempDir dir;
    ofApp app;
};

struct FitCase {
    int width, height;
    int fittedWidth, fittedHeight;
    int columns, rows;
    int windowWidth, windowHeight;
};

class Fitting : public Mosaic, public testing::WithParamInterface<FitCase> {};

TEST_P(Fitting, GivesFittedSizeGridAndWindow) {
    const FitCase& c = GetParam();
    const std::string path = dir.file("source.bmp");
    writeSolidPicture(path, c.width, c.height, {1, 2, 3});
    for (int frame = 0; frame < 2; ++frame) {
        dropAndUpdate(path);
        EXPECT_EQ(app.sourceImages.back().getWidth(), c.fittedWidth);
        EXPECT_EQ(app.sourceImages.back().getHeight(), c.fittedHeight);
        EXPECT_EQ(app.gridColumns, c.columns);
        EXPECT_EQ(app.gridRows, c.rows);
        EXPECT_EQ(ofkit::detail::requestedWindowShape().width, c.windowWidth);
        EXPECT_EQ(ofkit::detail::requestedWindowShape().height, c.windowHeight);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Fitting,
                         testing::Values(FitCase{2048, 1000, 1024, 500, 32, 15, 1024, 480},
                                         FitCase{1025, 1000, 1024, 999, 32, 31, 1024, 992},
                                         FitCase{1000, 3000, 341, 1024, 10, 32, 320, 1024},
                                         FitCase{3000, 3000, 1024, 1024, 32, 32, 1024, 1024},
                                         FitCase{800, 600, 800, 600, 25, 18, 800, 576},
                                         FitCase{31, 500, 31, 500, 0, 15, 400, 400}, // no cell: window kept
                                         FitCase{3000, 2000, 1024, 682, 32, 21, 1024, 672}),
                         [](const auto& info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

// Shown in the window: fitted to 1024 as the renderer fits, and into the screen's
// room for the window where that is smaller.
struct ShownCase {
    const char* name;
    float width, height;
    ofWindowShape room;
    PictureSize shown;
};

void PrintTo(const ShownCase& c, std::ostream* out) { *out << c.name; }

class ShownSize : public testing::TestWithParam<ShownCase> {};

TEST_P(ShownSize, FitsTheLimitAndTheRoom) {
    const ShownCase& c = GetParam();
    const PictureSize shown = shownSize(c.width, c.height, c.room);
    EXPECT_EQ(shown.width, c.shown.width);
    EXPECT_EQ(shown.height, c.shown.height);
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, ShownSize,
    testing::Values(ShownCase{"NoRoomGivenFitsTheLimitAlone", 3000, 2000, {0, 0}, {1024, 682}},
                    ShownCase{"RoomLargerThanTheFitChangesNothing", 3000, 2000, {1600, 1200}, {1024, 682}},
                    ShownCase{"SmallPictureInRoomKeepsItsSize", 600, 400, {640, 480}, {600, 400}},
                    ShownCase{"PortraitOnALowScreenTakesItsHeight", 3000, 4500, {1366, 740}, {493, 740}},
                    ShownCase{"PortraitWithinTheLimitTooTallForTheRoom", 600, 900, {640, 480}, {320, 480}},
                    ShownCase{"PanoramaOnANarrowScreenTakesItsWidth", 4000, 1000, {800, 600}, {800, 200}},
                    ShownCase{"TooWideAndTooTallTheTighterSideBinds", 2000, 1500, {700, 500}, {666, 500}},
                    ShownCase{"ThinStripKeepsAPixel", 5000, 10, {640, 480}, {640, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Mosaic, BuffersHoldOneEntryPerFittedPixelInEveryFrame) {
    const std::string path = dir.file("wide.bmp");
    writeSolidPicture(path, 2048, 1000, {9, 9, 9});
    dropAndUpdate(path);
    for (int frame = 0; frame < 3; ++frame) {
        EXPECT_EQ(app.meanRed.size(), 512000u);
        EXPECT_EQ(app.meanGreen.size(), 512000u);
        EXPECT_EQ(app.meanBlue.size(), 512000u);
        app.update();
    }
}

TEST_F(Mosaic, UniformPictureGivesItsColourExactlyInEveryCell) {
    const std::string path = dir.file("uniform.png");
    writeSolidPicture(path, 100, 70, {200, 100, 50});
    dropAndUpdate(path);
    ASSERT_EQ(app.gridColumns * app.gridRows, 6);
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(app.meanRed[k], 200.0f);
        EXPECT_EQ(app.meanGreen[k], 100.0f);
        EXPECT_EQ(app.meanBlue[k], 50.0f);
    }
}

// 3 x 2 whole blocks, each with a colour of its own, laid as a checkerboard of
// +8/-8 around it so only a true mean gives it back. The strips right of and
// below the whole blocks are magenta and must not count.
std::array<int, 3> blockColour(int c, int r) { return {20 + 70 * c, 30 + 150 * r, 200 - 40 * c - 60 * r}; }

Pixel blockPixel(int x, int y) {
    if (x >= 96 || y >= 64) {
        return {255, 0, 255, 255};
    }
    const std::array<int, 3> colour = blockColour(x / 32, y / 32);
    const int swing = (x + y) % 2 == 0 ? 8 : -8;
    return {static_cast<unsigned char>(colour[0] + swing), static_cast<unsigned char>(colour[1] + swing),
            static_cast<unsigned char>(colour[2] + swing), static_cast<unsigned char>(60 + 60 * (x / 32))};
}

class BlockMeans : public Mosaic, public testing::WithParamInterface<int> {};

TEST_P(BlockMeans, FollowCellOrderAndIgnoreStrips) {
    const int channels = GetParam();
    const std::string path = dir.file("blocks.png");
    writePicture(path, 100, 70, channels, blockPixel);
    dropAndUpdate(path);
    ASSERT_EQ(app.gridColumns, 3);
    ASSERT_EQ(app.gridRows, 2);
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 3; ++c) {
            const std::array<int, 3> colour = blockColour(c, r);
            const int k = c + 3 * r;
            const float red = static_cast<float>(colour[0]);
            EXPECT_EQ(app.meanRed[k], red) << "cell " << k;
            EXPECT_EQ(app.meanGreen[k], channels == 1 ? red : static_cast<float>(colour[1])) << "cell " << k;
            EXPECT_EQ(app.meanBlue[k], channels == 1 ? red : static_cast<float>(colour[2])) << "cell " << k;
        }
    }
    const MeanBuffer firstFrame = app.meanGreen;
    app.update();
    EXPECT_EQ(app.meanGreen, firstFrame);
}

INSTANTIATE_TEST_SUITE_P(Channels, BlockMeans, testing::Values(1, 3, 4),
                         [](const auto& info) { return std::to_string(info.param) + "Channels"; });

// A file that cannot be opened brings the window back to the start screen's size.
TEST_F(Mosaic, EmptySourceLeavesNoCellAndEmptyBuffers) {
    const std::string picture = dir.file("picture.png"), notes = dir.file("notes.txt");
    writeSolidPicture(picture, 64, 96, {1, 2, 3});
    writeTextFile(notes, "not a picture");
    dropAndUpdate(picture);
    testing::internal::CaptureStderr();
    dropAndUpdate(notes);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(app.gridColumns, 0);
    EXPECT_EQ(app.gridRows, 0);
    EXPECT_TRUE(app.meanRed.empty());
    EXPECT_EQ(ofkit::detail::requestedWindowShape().width, startWindowWidth);
    EXPECT_EQ(ofkit::detail::requestedWindowShape().height, startWindowHeight);
}

// Two cells side by side: left (10, 40, 70), right (20, 80, 140).
void writeTwoCells(const std::string& path) {
    writePicture(path, 64, 32, 3, [](int x, int) { return x < 32 ? Pixel{10, 40, 70, 255} : Pixel{20, 80, 140, 255}; });
}

TEST_F(Mosaic, GridLinesTakeGreenMeansInReverseFromOnePastTheLastCell) {
    const std::string path = dir.file("two.png");
    writeTwoCells(path);
    dropAndUpdate(path);
    EXPECT_EQ(app.gridLineGrey(0, 0), 0.0f);  // entry 2: never written
    EXPECT_EQ(app.gridLineGrey(0, 1), 80.0f); // entry 1: the right cell
}

TEST_F(Mosaic, SmallerGridKeepsEarlierValuesAndItsLinesReadThem) {
    const std::string large = dir.file("large.png"), small = dir.file("small.png");
    writePicture(large, 64, 64, 3, [](int x, int y) {
        return Pixel{static_cast<unsigned char>(x < 32 ? 1 : 2), static_cast<unsigned char>(y < 32 ? 100 : 150), 3,
                     255};
    });
    writeTwoCells(small);
    dropAndUpdate(large);
    dropAndUpdate(small);
    ASSERT_EQ(app.meanGreen.size(), 64u * 32u);
    EXPECT_EQ(app.meanGreen[0], 40.0f);
    EXPECT_EQ(app.meanGreen[1], 80.0f);
    EXPECT_EQ(app.meanGreen[2], 150.0f); // the large grid's bottom-left cell
    EXPECT_EQ(app.meanRed[3], 2.0f);     // and its bottom-right one
    EXPECT_EQ(app.gridLineGrey(0, 0), 150.0f);
}

// Entries lost when the buffers shrink come back as zeros, not as the old values.
TEST_F(Mosaic, BuffersGrownAgainHoldZerosPastTheKeptEntries) {
    const std::string large = dir.file("large.png"), tiny = dir.file("tiny.png"), small = dir.file("small.png");
    writeSolidPicture(large, 64, 64, {7, 150, 7});
    writeSolidPicture(tiny, 2, 1, {9, 9, 9});
    writeTwoCells(small);
    dropAndUpdate(large);
    dropAndUpdate(tiny);
    ASSERT_EQ(app.meanGreen.size(), 2u);
    EXPECT_EQ(app.meanGreen[1], 150.0f);
    dropAndUpdate(small);
    EXPECT_EQ(app.meanGreen[2], 0.0f);
    EXPECT_EQ(app.gridLineGrey(0, 0), 0.0f);
}

// A picture of whole cells whose green mean tells the cell: 1 + column + 5 x row.
void writeNumberedCells(const std::string& path, int columns, int rows) {
    writePicture(path, 32 * columns, 32 * rows, 3, [](int x, int y) {
        return Pixel{0, static_cast<unsigned char>(1 + x / 32 + 5 * (y / 32)), 0, 255};
    });
}

// A kept value can be read long after it was written: a later grid's lines read its
// entry N, whatever smaller grids came between.
TEST_F(Mosaic, KeptValuesOutliveSmallerGridsBetween) {
    const std::string large = dir.file("large.png"), small = dir.file("small.png"), medium = dir.file("medium.png");
    writeNumberedCells(large, 32, 32);
    writeNumberedCells(small, 2, 2);
    writeNumberedCells(medium, 11, 1);
    dropAndUpdate(large);
    dropAndUpdate(small);
    dropAndUpdate(medium);
    ASSERT_EQ(app.gridColumns * app.gridRows, 11);
    EXPECT_EQ(app.gridLineGrey(0, 0), 12.0f); // entry 11: the large grid's cell (11, 0)
    EXPECT_EQ(app.meanGreen[1024], 0.0f);     // past every cell ever written
}

// Pages of the buffer that the process holds in memory.
std::size_t residentPages(const MeanBuffer& means) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t pages = (means.size() * sizeof(float) + page - 1) / page;
    std::vector<unsigned char> resident(pages);
    if (mincore(const_cast<float*>(&means[0]), pages * page, resident.data()) != 0) {
        ADD_FAILURE() << "mincore failed";
    }
    return static_cast<std::size_t>(
        std::count_if(resident.begin(), resident.end(), [](unsigned char p) { return p & 1; }));
}

// A fitted picture has up to a million pixels but at most 1024 cells: only the page
// that holds the cells is ever written, in the first drop as in every later one.
TEST_F(Mosaic, BuffersKeepTheirUnusedPagesUntouchedDropAfterDrop) {
    const std::string wide = dir.file("wide.bmp"), tall = dir.file("tall.bmp"), square = dir.file("square.bmp");
    writeSolidPicture(wide, 2048, 1000, {1, 2, 3});
    writeSolidPicture(tall, 1000, 3000, {4, 5, 6});
    writeSolidPicture(square, 3000, 3000, {7, 8, 9});
    for (const std::string& path : {wide, tall, square, wide, square}) {
        dropAndUpdate(path);
        ASSERT_GT(app.meanRed.size(), 300000u);
        EXPECT_LE(residentPages(app.meanRed), 1u) << path;
        EXPECT_LE(residentPages(app.meanGreen), 1u) << path;
        EXPECT_LE(residentPages(app.meanBlue), 1u) << path;
    }
}


// Transparency: a picture of 3 x 2 blocks of any side (and strips past them) whose
// cells are, in order: wholly transparent; opaque logo colour; its left half opaque
// logo, its right half transparent; uniformly half transparent; opaque red over
// blue at a third of full alpha; an opaque checkerboard. Under alpha 0 lies garbage
// that changes with `garbageSeed`.
constexpr Pixel logoColour{200, 40, 90, 255};

Pixel garbage(int x, int y, int garbageSeed) {
    const auto byte = [&](int factor) { return static_cast<unsigned char>((x * factor + y * 31 + garbageSeed * 97) % 256); };
    return {byte(7), byte(13), byte(29), 0};
}

Pixel transparencyPixel(int x, int y, int side, int garbageSeed) {
    const int c = x / side, r = y / side, across = x % side, down = y % side;
    const int cell = r < 2 && c < 3 ? c + 3 * r : 0;
    switch (cell) {
    case 1: return logoColour;
    case 2: return across < side / 2 ? logoColour : garbage(x, y, garbageSeed);
    case 3: return {10, 220, 60, 128};
    case 4: return down < side / 2 ? Pixel{255, 0, 0, 255} : Pixel{0, 0, 255, 85};
    case 5: return (x + y) % 2 == 0 ? Pixel{112, 122, 132, 255} : Pixel{128, 138, 148, 255};
    default: return garbage(x, y, garbageSeed);
    }
}

using CellMean = std::array<float, 4>;

// Red weighs 255 against blue's 85: (255 x 255) / 340 and (85 x 255) / 340.
const std::array<CellMean, 6> transparencyMeans{
    CellMean{0, 0, 0, 0},          CellMean{200, 40, 90, 255},      CellMean{200, 40, 90, 127.5f},
    CellMean{10, 220, 60, 128},    CellMean{191.25f, 0, 63.75f, 170}, CellMean{120, 130, 140, 255},
};

struct Means {
    MeanBuffer red, green, blue, alpha;

    explicit Means(std::size_t entries) {
        red.resize(entries);
        green.resize(entries);
        blue.resize(entries);
        alpha.resize(entries);
    }
    CellMean cell(std::size_t k) const { return {red[k], green[k], blue[k], alpha[k]}; }
    friend bool operator==(const Means&, const Means&) = default;
};

// The means of a picture of `channels` made of pixelAt, in blocks of `side`.
Means meansOf(int side, int channels, const std::function<Pixel(int x, int y)>& pixelAt) {
    const int width = 3 * side + 5, height = 2 * side + 3;
    std::vector<unsigned char> bytes;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Pixel pixel = pixelAt(x, y);
            bytes.insert(bytes.end(), pixel.begin(), pixel.begin() + channels);
        }
    }
    Means means(7);
    const float pixelsPerBlock = static_cast<float>(side * side);
    computeBlockMeans({bytes.data(), static_cast<std::size_t>(width), channels}, {3, 2, side, pixelsPerBlock},
                      {means.red, means.green, means.blue, means.alpha});
    return means;
}

// The window's side has a kernel of its own; others are walked block by block.
class TransparencyInBlocksOf : public testing::TestWithParam<int> {};

TEST_P(TransparencyInBlocksOf, ColourCountsByAlphaAndTheTileTakesTheMeanAlpha) {
    const int side = GetParam();
    const Means means = meansOf(side, 4, [side](int x, int y) { return transparencyPixel(x, y, side, 1); });
    for (std::size_t k = 0; k < transparencyMeans.size(); ++k) {
        EXPECT_EQ(means.cell(k), transparencyMeans[k]) << "cell " << k;
    }
}

TEST_P(TransparencyInBlocksOf, WhatLiesUnderAlphaZeroChangesNothing) {
    const int side = GetParam();
    const Means one = meansOf(side, 4, [side](int x, int y) { return transparencyPixel(x, y, side, 1); });
    const Means other = meansOf(side, 4, [side](int x, int y) { return transparencyPixel(x, y, side, 2); });
    EXPECT_TRUE(one == other);
}

// Opaque RGBA gives exactly the means of the same colours without alpha.
TEST_P(TransparencyInBlocksOf, OpaqueRgbaEqualsItsRgbTwin) {
    const int side = GetParam();
    const auto opaqueRamp = [](int x, int y) {
        return Pixel{static_cast<unsigned char>(x * 5 + y), static_cast<unsigned char>(y * 3 + 40),
                     static_cast<unsigned char>((x * y) % 251), 255};
    };
    const Means rgba = meansOf(side, 4, opaqueRamp);
    const Means rgb = meansOf(side, 3, opaqueRamp);
    EXPECT_TRUE(rgba == rgb);
    EXPECT_EQ(rgb.alpha[0], 255.0f);
}

INSTANTIATE_TEST_SUITE_P(Sides, TransparencyInBlocksOf, testing::Values(blockSide, 16, 24),
                         [](const auto& info) { return std::to_string(info.param); });

// The same through the window's intake: the means of a dropped logo on transparent garbage.
TEST_F(Mosaic, TransparentPixelsOfADroppedPictureGiveNoColour) {
    const std::string one = dir.file("one.png"), other = dir.file("other.png");
    writePicture(one, 101, 67, 4, [](int x, int y) { return transparencyPixel(x, y, 32, 1); });
    writePicture(other, 101, 67, 4, [](int x, int y) { return transparencyPixel(x, y, 32, 2); });
    dropAndUpdate(one);
    const MeanBuffer red = app.meanRed, green = app.meanGreen, blue = app.meanBlue, alpha = app.meanAlpha;
    for (std::size_t k = 0; k < transparencyMeans.size(); ++k) {
        EXPECT_EQ((CellMean{red[k], green[k], blue[k], alpha[k]}), transparencyMeans[k]) << "cell " << k;
    }
    dropAndUpdate(other);
    EXPECT_EQ(app.meanRed, red);
    EXPECT_EQ(app.meanGreen, green);
    EXPECT_EQ(app.meanBlue, blue);
    EXPECT_EQ(app.meanAlpha, alpha);
}

} // namespace
