// The program's logic without a window: start-up and the intake of dropped files.
#include "detail/ofStyle.h"
#include "detail/ofWindow.h"
#include "fixtures.h"
#include "ofApp.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Reduces the list to widths, so one comparison checks both the order and the count of the decoded
// pictures; a picture that failed to load counts as 0.
std::vector<float> widthsOf(const std::vector<ofImage>& pictures) {
    std::vector<float> widths;
    for (const ofImage& picture : pictures) {
        widths.push_back(picture.getWidth());
    }
    return widths;
}

// Start-up as the program does it; its resource pictures are not there (stderr).
void startQuietly(ofApp& app) {
    // The captured text is thrown away, so the messages about missing resource pictures are
    // neither printed nor checked.
    testing::internal::CaptureStderr();
    app.setup();
    testing::internal::GetCapturedStderr();
}

// Three pictures told apart by their width: A is 2, B is 3, C is 4 pixels wide.
class Intake : public testing::Test {
protected:
    // The pictures are written before setup, so each test can drop any of them at once.
    void SetUp() override {
        writeSolidPicture(a, 2, 1, {10, 20, 30});
        writeSolidPicture(b, 3, 1, {40, 50, 60});
        writeSolidPicture(c, 4, 1, {70, 80, 90});
        startQuietly(app);
    }

    // The paths are moved into the drag info, and its second member is left empty.
    void drop(std::vector<std::string> paths) { app.dragEvent(ofDragInfo{std::move(paths), {}}); }

    // Must stay declared before a, b and c, because members are initialised in declaration order
    // and their initialisers call dir.file.
    TempDir dir;
    const std::string a = dir.file("a.png"), b = dir.file("b.png"), c = dir.file("c.png");
    ofApp app;
};

// The drop decodes all three at once, and each update removes the front picture until one is left:
// {2,3,4}, then {3,4}, then {4}, then {4}. The first byte 70 shows that the picture kept is c, not
// just a picture of the same width.
TEST_F(Intake, DropDecodesEveryPathInOrderAndFramesTrimToTheLast) {
    drop({a, b, c});
    EXPECT_EQ(widthsOf(app.sourceImages), (std::vector<float>{2, 3, 4}));
    app.update();
    EXPECT_EQ(widthsOf(app.sourceImages), (std::vector<float>{3, 4}));
    app.update();
    EXPECT_EQ(widthsOf(app.sourceImages), (std::vector<float>{4}));
    app.update();
    EXPECT_EQ(widthsOf(app.sourceImages), (std::vector<float>{4}));
    EXPECT_EQ(app.sourceImages.back().getPixels()[0], 70);
}

// After one update the list is {3,4}; the new drop gives {3}, with nothing appended to the old
// list.
TEST_F(Intake, NewDropReplacesTheWholeList) {
    drop({a, b, c});
    app.update();
    drop({b});
    EXPECT_EQ(widthsOf(app.sourceImages), (std::vector<float>{3}));
}

// The empty drop leaves the earlier {2,4} in place.
TEST_F(Intake, DropWithNoPathsChangesNothing) {
    drop({a, c});
    drop({});
    EXPECT_EQ(widthsOf(app.sourceImages), (std::vector<float>{2, 4}));
}

// The text file keeps its slot after a's width 2 as a width-0 picture, and stderr is captured so
// both log lines can be matched exactly.
TEST_F(Intake, UnreadableFileTakesItsPlaceAsAnEmptyPicture) {
    const std::string notes = dir.file("notes.txt");
    writeTextFile(notes, "not a picture");
    testing::internal::CaptureStderr();
    drop({a, notes});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[error  ] ofImage: loadImage(): couldn't load image from \"" + notes +
                  "\"\n[error  ] ofImage: loadImage(): not a picture in a format FreeImage reads\n");
    EXPECT_EQ(widthsOf(app.sourceImages), (std::vector<float>{2, 0}));
}

// Start-up runs in the executable's directory of a bundle-like tree and finds its
// pictures in ../Resources/data/.
class Startup : public testing::Test {
protected:
    // Setup loads by the relative path ../Resources/data/, so the working directory is moved into
    // MacOS. The old directory is recorded first, so that TearDown can restore it for later tests.
    void SetUp() override {
        std::filesystem::create_directories(executableDir);
        std::filesystem::create_directories(dataDir);
        writeSolidPicture((dataDir / "norbWhite_4.png").string(), 32, 32, {255, 255, 255});
        writeSolidPicture((dataDir / "norbPlatte.jpg").string(), 120, 80, {90, 120, 150});
        previousDir = std::filesystem::current_path();
        std::filesystem::current_path(executableDir);
    }
    void TearDown() override { std::filesystem::current_path(previousDir); }

    TempDir dir;
    const std::filesystem::path executableDir = dir.path() / "tessella.app/Contents/MacOS";
    const std::filesystem::path dataDir = dir.path() / "tessella.app/Contents/Resources/data";
    std::filesystem::path previousDir;
    ofApp app;
};

// The tile is 32 wide with a white first byte, the backdrop is 120 x 80, the clear colour is grey
// 30 with alpha 255, and no pictures are listed before a drop.
TEST_F(Startup, LoadsItsPicturesFromTheBundlesDataFolderAndClearsToGrey) {
    app.setup();
    ASSERT_EQ(app.tileImage.getWidth(), 32);
    EXPECT_EQ(app.tileImage.getPixels()[0], 255);
    EXPECT_EQ(app.backdropImage.getWidth(), 120);
    EXPECT_EQ(app.backdropImage.getHeight(), 80);
    EXPECT_EQ(ofkit::detail::backgroundColour(), ofColor(30.0f, 255.0f));
    EXPECT_TRUE(app.sourceImages.empty());
}

// After setup, a drop becomes a grid of whole 32-pixel blocks, each with its exact mean.
TEST_F(Startup, ThenADropMakesAGridOfWholeBlocks) {
    app.setup();
    const std::string picture = dir.file("picture.png");
    writeSolidPicture(picture, 100, 70, {200, 100, 50});
    app.dragEvent(ofDragInfo{{picture}, {}});
    app.update();
    // Worked example: 100 / 32 gives 3 whole columns and 70 / 32 gives 2 rows, so the window is 96
    // x 64. Index 5 is the last of the 3 x 2 cells, and because the picture is solid its mean is
    // exactly 200 red and 50 blue.
    EXPECT_EQ(app.gridColumns, 3);
    EXPECT_EQ(app.gridRows, 2);
    EXPECT_EQ(ofkit::detail::requestedWindowShape().width, 96);
    EXPECT_EQ(ofkit::detail::requestedWindowShape().height, 64);
    EXPECT_EQ(app.meanRed[5], 200.0f);
    EXPECT_EQ(app.meanBlue[5], 50.0f);
}

TEST_F(Startup, MissingTileIsLoggedAndTheBackdropStillLoads) {
    // Only the tile is removed. Its message names the relative path, and the backdrop still loads
    // at width 120.
    std::filesystem::remove(dataDir / "norbWhite_4.png");
    testing::internal::CaptureStderr();
    app.setup();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[error  ] ofImage: loadImage(): couldn't load image from \"../Resources/data/norbWhite_4.png\"\n"
              "[error  ] ofImage: loadImage(): no such file\n");
    EXPECT_EQ(app.tileImage.getWidth(), 0);
    EXPECT_EQ(app.backdropImage.getWidth(), 120);
}

// A missing resource picture is drawn in every cell of every frame; it says so once,
// and once more after each new attempt to load it.
class MissingResource : public Startup, public testing::WithParamInterface<const char*> {};

TEST_P(MissingResource, IsReportedOnceUntilLoadedAgain) {
    const std::string name = GetParam();
    std::filesystem::remove(dataDir / name);
    startQuietly(app);
    const std::string picture = dir.file("picture.png");
    writeSolidPicture(picture, 100, 70, {200, 100, 50});
    app.dragEvent(ofDragInfo{{picture}, {}});
    app.update();
    // Picks the image whose file was removed from the data folder.
    ofImage& missing = name == "norbWhite_4.png" ? app.tileImage : app.backdropImage;
    const auto drawFrames = [&] {
        for (int frame = 0; frame < 3; ++frame) {
            app.draw();
        }
    };

    testing::internal::CaptureStdout();
    drawFrames();
    const std::string firstFrames = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStderr();
    // The bare name is not in the working directory, so this attempt fails again; its log is
    // discarded. The attempt still resets the warning, which then appears once more across three
    // frames.
    missing.loadImage(name);
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStdout();
    drawFrames();
    const std::string afterReload = testing::internal::GetCapturedStdout();

    const std::string warning = "[warning] ofGLRenderer: drawing an unallocated texture\n";
    EXPECT_EQ(firstFrames, warning);
    EXPECT_EQ(afterReload, warning);
}

// Runs the test once for each resource picture, and caseName turns the file name into the test's
// name.
INSTANTIATE_TEST_SUITE_P(Pictures, MissingResource, testing::Values("norbWhite_4.png", "norbPlatte.jpg"),
                         [](const auto& info) { return caseName(info.param); });

} // namespace
