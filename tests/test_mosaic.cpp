// The per-frame analysis without a window: fitting, grid, window shape, the mean
// buffers, the block means and the grid lines' grey.
#include "detail/ofWindow.h"
#include "fixtures.h"
#include "ofApp.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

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

} // namespace
