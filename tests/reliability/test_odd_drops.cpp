// Odd, broken and lying files dropped for real onto the running program, one at a
// time between good pictures and all in one drop: the program stays alive, says
// what failed, and answers the next good drop at once.
#include "corpus.h"

#include "window_checks.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>

namespace {

using namespace std::chrono_literals;

// Pictures of the cases that decode are this size: a grid of 4 x 3 cells.
constexpr int caseWidth = 128, caseHeight = 96;

// The good pictures dropped before and after each odd file; their grids differ
// from each other and from the cases'.
struct GoodPicture {
    const char* name;
    int width, height;
    Rgb colour;

    std::string make(const TempDir& dir) const {
        writeSolidPicture(dir.file(name), width, height, colour);
        return dir.file(name);
    }
    Mosaic mosaic() const { return {width / cellSide, height / cellSide, colour}; }
};
constexpr GoodPicture before{"before.png", 384, 288, {200, 40, 40}};
constexpr GoodPicture after{"after.png", 224, 160, {40, 160, 220}};

struct Outcome {
    std::optional<Mosaic> mosaic;  // none: the start screen saying why, or the backdrop alone at the size kept
    std::string failure{};         // why the program could not load the file; empty: it could
    std::string decoderWarning{};  // what the decoder says about the file, if anything
    std::string notice{};          // what the program says about a picture it cannot show
    bool foundWhenDecoded = false; // the header reads well: the failure shows once the pixels are needed
};

Outcome shows(Rgb colour, int tolerance = 0) {
    return {Mosaic{caseWidth / cellSide, caseHeight / cellSide, colour, tolerance}};
}
// Decoded, but without a whole cell: the backdrop alone, and a notice saying why.
Outcome showsNoCells(const std::string& notice) {
    return {.mosaic = std::nullopt, .failure = "", .decoderWarning = "", .notice = "[notice ] ofApp: " + notice};
}
Outcome fails(const std::string& failure, const std::string& decoderWarning = "") {
    return {.mosaic = std::nullopt, .failure = failure, .decoderWarning = decoderWarning};
}
Outcome failsWhenDecoded(const std::string& failure, const std::string& decoderWarning) {
    return {.mosaic = std::nullopt,
            .failure = failure,
            .decoderWarning = decoderWarning,
            .notice = "",
            .foundWhenDecoded = true};
}

// The error lines the program logs for a failed file, in order: that it failed, and why.
std::vector<std::string> errorLines(const Outcome& outcome, const std::string& path) {
    if (outcome.failure.empty()) {
        return {};
    }
    return {loadErrorLine(path), "[error  ] ofImage: loadImage(): " + outcome.failure};
}

std::vector<std::string> outputLines(const Outcome& outcome) {
    std::vector<std::string> lines;
    if (!outcome.decoderWarning.empty()) {
        lines.push_back("[warning] ofImage: " + outcome.decoderWarning);
    }
    if (!outcome.notice.empty()) {
        lines.push_back(outcome.notice);
    }
    return lines;
}

using Maker = std::function<std::string(const TempDir&)>;

Maker written(const std::string& name, std::function<void(const std::string&)> write) {
    return [=](const TempDir& dir) {
        write(dir.file(name));
        return dir.file(name);
    };
}

Maker solid(const std::string& name, Rgb colour) {
    return written(name, [=](const std::string& path) { writeSolidPicture(path, caseWidth, caseHeight, colour); });
}

Maker text(const std::string& name, const std::string& content) {
    return written(name, [=](const std::string& path) { writeTextFile(path, content); });
}

Maker truncatedPng() {
    return written("truncated.png", [](const std::string& path) {
        writePicture(path, caseWidth, caseHeight, 3, [](int x, int y) {
            return std::array<unsigned char, 4>{static_cast<unsigned char>(x), static_cast<unsigned char>(y), 7, 255};
        });
        truncateFile(path, 0.5);
    });
}

struct DropCase {
    std::string name;
    Maker make; // writes the file into the folder and gives the path to drop
    Outcome outcome;
};

void PrintTo(const DropCase& dropCase, std::ostream* out) { *out << dropCase.name; }

// A picture written under one name and dropped under another.
Maker renamed(Maker make, const std::string& name) {
    return [=](const TempDir& dir) {
        std::filesystem::rename(make(dir), dir.file(name));
        return dir.file(name);
    };
}

Maker symlinkTo(Maker target, const std::string& name) {
    return [=](const TempDir& dir) {
        std::filesystem::create_symlink(target(dir), dir.file(name));
        return dir.file(name);
    };
}

Maker deletedAfterWriting(Maker make) {
    return [=](const TempDir& dir) {
        const std::string path = make(dir);
        std::filesystem::remove(path);
        return path;
    };
}

// A picture whose header claims more pixels than the program takes (its limit is 2^27).
DropCase claimingSize(const std::string& name, const std::string& file, int w, int h,
                      std::function<void(const std::string&, int, int)> write) {
    return {name, written(file, [=](const std::string& path) { write(path, w, h); }),
            fails(std::to_string(w) + "x" + std::to_string(h) + " pixels is more than the limit of 134217728")};
}

const char* const notDecodable = "FreeImage could not decode it";

const std::vector<DropCase>& dropCases() {
    static const std::vector<DropCase> cases{
        {"EmptyFile", text("empty.png", ""), fails("an empty file")},
        {"TextNamedPng", text("notes.png", "not a picture\n"), fails(notDecodable)},
        {"JpegNamedPng", renamed(solid("jpeg.jpg", {60, 200, 90}), "jpeg.png"), shows({60, 200, 90}, 3)},
        {"TruncatedJpeg",
         written("truncated.jpg",
                 [](const std::string& path) {
                     writeRippledJpeg(path, 2 * caseWidth, 2 * caseHeight, {220, 120, 30});
                     truncateFile(path, 0.5);
                 }),
         {.mosaic = Mosaic{2 * caseWidth / cellSide, 2 * caseHeight / cellSide, {220, 120, 30}, 4},
          .failure = "",
          .decoderWarning = "Premature end of JPEG file"}},
        {"TruncatedPng", truncatedPng(), failsWhenDecoded(notDecodable, "Read error: invalid or corrupted PNG file")},
        {"PngWithCorruptedCrc",
         written("badcrc.png",
                 [](const std::string& path) {
                     writeSolidPicture(path, caseWidth, caseHeight, {1, 2, 3});
                     corruptPngChunkCrc(path, "IDAT");
                 }),
         failsWhenDecoded(notDecodable, "IDAT: CRC error")},
        claimingSize("GreyPngClaiming100000Squared", "huge-grey.png", 100000, 100000,
                     [](const std::string& path, int w, int h) { writePngHeaderClaiming(path, w, h, 0); }),
        claimingSize("RgbaPngClaiming100000Squared", "huge-rgba.png", 100000, 100000,
                     [](const std::string& path, int w, int h) { writePngHeaderClaiming(path, w, h, 6); }),
        claimingSize("GifClaiming12000Squared", "huge.gif", 12000, 12000, writeGifHeaderClaiming),
        claimingSize("JpegClaiming16000Squared", "huge.jpg", 16000, 16000,
                     [](const std::string& path, int w, int h) { writeJpegClaiming(path, w, h, false); }),
        claimingSize("ProgressiveJpegClaiming65000Squared", "huge-progressive.jpg", 65000, 65000,
                     [](const std::string& path, int w, int h) { writeJpegClaiming(path, w, h, true); }),
        claimingSize("BaselineJpegClaiming65000Squared", "huge-baseline.jpg", 65000, 65000,
                     [](const std::string& path, int w, int h) { writeJpegClaiming(path, w, h, false); }),
        {"JpegOfTooManyScans",
         written("scans.jpg", [](const std::string& path) { writeJpegMarkersWithScans(path, 2000); }),
         fails("more than 300 scans in one JPEG, which would take minutes to decode")},
        {"Directory", written("folder.png", [](const std::string& path) { std::filesystem::create_directory(path); }),
         fails("a folder, not a file")},
        {"Fifo", written("pipe.jpg", [](const std::string& path) { mkfifo(path.c_str(), 0600); }),
         fails("not a regular file")},
        {"DeletedFile", deletedAfterWriting(solid("gone.png", {9, 9, 9})), fails("no such file")},
        {"LinkToPicture", symlinkTo(solid("target.png", {120, 40, 160}), "link.png"), shows({120, 40, 160})},
        {"DanglingLink", symlinkTo(deletedAfterWriting(solid("vanished.png", {9, 9, 9})), "dangling.png"),
         fails("no such file")},
        {"OddCharactersInName", solid("a b 'single' \"double\" 100% #2 ç€漢.png", {250, 250, 0}), shows({250, 250, 0})},
        {"OnePixel",
         written("one.png",
                 [](const std::string& path) {
                     writeSolidPicture(path, 1, 1, {255, 0, 255});
                 }),
         showsNoCells("no mosaic: the picture, 1x1 pixels as shown, is smaller than one block of 32x32")},
        {"OneBitPng",
         written("onebit.png",
                 [](const std::string& path) {
                     writePalettePicture(path, caseWidth, caseHeight, 1, {0, 128, 255});
                 }),
         shows({0, 128, 255})},
        {"PalettePng",
         written("palette.png",
                 [](const std::string& path) {
                     writePalettePicture(path, caseWidth, caseHeight, 8, {255, 128, 0});
                 }),
         shows({255, 128, 0})},
        {"Grey16Png",
         written("grey16.png", [](const std::string& path) { writeGrey16Png(path, caseWidth, caseHeight, 0xabcd); }),
         shows({0xab, 0xab, 0xab})},
        {"Rgba16Png",
         written("rgba16.png",
                 [](const std::string& path) { writeRgba16Png(path, caseWidth, caseHeight, 0xc812, 0x3234, 0x6456); }),
         shows({0xc8, 0x32, 0x64})},
        {"Gif",
         written("palette.gif",
                 [](const std::string& path) {
                     writePalettePicture(path, caseWidth, caseHeight, 8, {10, 220, 180});
                 }),
         shows({10, 220, 180})},
        {"Bmp", solid("picture.bmp", {70, 80, 250}), shows({70, 80, 250})},
        {"Tiff", solid("picture.tif", {250, 80, 70}), shows({250, 80, 70})},
        {"MultiPageTiff",
         written("pages.tif",
                 [](const std::string& path) {
                     writeMultiPageTiff(path, caseWidth, caseHeight, {100, 250, 100}, {250, 100, 250});
                 }),
         shows({100, 250, 100})},
    };
    return cases;
}

class OddDrop : public testing::Test {
protected:
    std::unique_ptr<xharness::Xvfb> xvfb = xharness::Xvfb::start();
    TempDir dir;
};

// The window after a drop: the case's mosaic; for a file that could not be opened,
// the start screen saying so; else the backdrop alone at the size the earlier
// picture gave it.
void expectShown(Tessella& tessella, const Outcome& outcome) {
    if (outcome.mosaic) {
        EXPECT_TRUE(showsMosaic(tessella, *outcome.mosaic));
    } else if (!outcome.failure.empty()) {
        EXPECT_TRUE(showsLoadFailure(tessella));
    } else {
        EXPECT_TRUE(showsBackdropOnly(tessella, {before.width, before.height}));
    }
}

void expectLogged(const LogSince& out, const LogSince& err, const Outcome& outcome, const std::string& path) {
    EXPECT_EQ(err.lines(), errorLines(outcome, path));
    EXPECT_EQ(out.lines(), outputLines(outcome));
}

// Drops the files, the last of them a good picture, whose mosaic must show: a program
// hung on an odd file (a FIFO opened, a huge claim decoded) never shows it. The drag
// source hears back at once, whatever the files; reading every header of a large drop
// on a busy machine takes a while.
void expectGoodPictureShows(Tessella& tessella, const std::vector<std::string>& paths) {
    EXPECT_TRUE(tessella.client.drop(tessella.window, paths));
    EXPECT_TRUE(showsMosaic(tessella, after.mosaic(), 60s));
    EXPECT_TRUE(tessella.process.running());
}

class OneOddDrop : public OddDrop, public testing::WithParamInterface<DropCase> {};

TEST_P(OneOddDrop, BetweenGoodPictures) {
    const DropCase& dropCase = GetParam();
    const std::string path = dropCase.make(dir);
    Tessella tessella(*xvfb, dir);
    ASSERT_TRUE(tessella.showsFirstFrame());
    ASSERT_TRUE(dropAndShow(tessella, {before.make(dir)}, before.mosaic()));

    const LogSince out(tessella.stdoutPath), err(tessella.stderrPath);
    EXPECT_TRUE(tessella.client.drop(tessella.window, {path}));
    expectShown(tessella, dropCase.outcome);
    expectLogged(out, err, dropCase.outcome, path);
    expectGoodPictureShows(tessella, {after.make(dir)});
    expectEndsCleanly(tessella);
}

INSTANTIATE_TEST_SUITE_P(Files, OneOddDrop, testing::ValuesIn(dropCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(OddDrop, EveryOddFileInOneDrop) {
    std::vector<std::string> paths, expectedErrors, possibleWarnings;
    for (const DropCase& dropCase : dropCases()) {
        paths.push_back(dropCase.make(dir));
        if (dropCase.outcome.foundWhenDecoded) {
            continue; // never shown, so never decoded
        }
        const std::vector<std::string> errors = errorLines(dropCase.outcome, paths.back());
        const std::vector<std::string> warnings = outputLines(dropCase.outcome);
        expectedErrors.insert(expectedErrors.end(), errors.begin(), errors.end());
        possibleWarnings.insert(possibleWarnings.end(), warnings.begin(), warnings.end());
    }
    paths.push_back(after.make(dir));
    Tessella tessella(*xvfb, dir);
    ASSERT_TRUE(tessella.showsFirstFrame());

    const LogSince out(tessella.stdoutPath), err(tessella.stderrPath);
    expectGoodPictureShows(tessella, paths);
    EXPECT_EQ(err.lines(), expectedErrors);
    // Only the last picture is ever shown, so a picture decoded on first use
    // may never be decoded, nor warned about.
    for (const std::string& warning : out.lines()) {
        EXPECT_NE(std::find(possibleWarnings.begin(), possibleWarnings.end(), warning), possibleWarnings.end())
            << warning;
    }
    expectEndsCleanly(tessella);
}

TEST_F(OddDrop, HundredPicturesInOneDrop) {
    std::vector<std::string> paths;
    for (int k = 0; k < 99; ++k) {
        const auto shade = static_cast<unsigned char>(k);
        paths.push_back(dir.file("picture" + std::to_string(k) + ".png"));
        writeSolidPicture(paths.back(), cellSide * (1 + k % 5), cellSide * (1 + k % 3), {shade, 100, 200});
    }
    paths.push_back(after.make(dir));
    Tessella tessella(*xvfb, dir);
    ASSERT_TRUE(tessella.showsFirstFrame());

    const LogSince out(tessella.stdoutPath), err(tessella.stderrPath);
    expectGoodPictureShows(tessella, paths);
    EXPECT_EQ(out.lines(), std::vector<std::string>{});
    EXPECT_EQ(err.lines(), std::vector<std::string>{});
    expectEndsCleanly(tessella);
}

// A script that runs the program with soft and hard limits of `limit` open files, so
// the program cannot raise its own; the same process, for the window's owner.
std::string withOpenFileLimit(const TempDir& dir, int limit) {
    const std::string script = dir.file("tessella-with-" + std::to_string(limit) + "-files");
    writeTextFile(script,
                  "#!/bin/sh\nulimit -n " + std::to_string(limit) + "\nexec '" + bundledExecutable.string() + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
}

// Under a limit of 20 open files, a drop of 30 PNGs and a JPEG still shows the JPEG,
// the last: older pictures give up their files for it, and those that fail for it say
// so. No request to the decoder fails for want of descriptors.
TEST_F(OddDrop, DropOfMorePicturesThanOpenFilesAllowShowsTheLast) {
    std::vector<std::string> paths;
    for (int k = 0; k < 30; ++k) {
        paths.push_back(dir.file("picture" + std::to_string(k) + ".png"));
        writeSolidPicture(paths.back(), caseWidth, caseHeight, {static_cast<unsigned char>(k), 100, 200});
    }
    paths.push_back(dir.file("last.jpg"));
    writeSolidPicture(paths.back(), after.width, after.height, after.colour);
    Tessella tessella(*xvfb, dir, withOpenFileLimit(dir, 20));
    ASSERT_TRUE(tessella.showsFirstFrame());

    const LogSince err(tessella.stderrPath);
    EXPECT_TRUE(tessella.client.drop(tessella.window, paths));
    Mosaic shown = after.mosaic();
    shown.tolerance = 3;
    EXPECT_TRUE(showsMosaic(tessella, shown, 60s));
    const std::vector<std::string> lines = err.lines();
    EXPECT_FALSE(lines.empty()); // 30 files cannot all stay open under that limit
    ASSERT_EQ(lines.size() % 2, 0u);
    for (std::size_t k = 0; k < lines.size(); k += 2) {
        EXPECT_NE(lines[k], loadErrorLine(paths.back()));
        EXPECT_EQ(lines[k + 1], "[error  ] ofImage: loadImage(): too many files open at once");
    }
    expectEndsCleanly(tessella);
}

// Under a limit of open files too low for the program's own pictures, it refuses to
// start with one line naming the limit, rather than run without them.
TEST_F(OddDrop, OpenFileLimitTooLowForItsOwnPicturesIsNamed) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own at this limit (its check of an object's "
                    "type reads memory through a pipe)";
#endif
    xharness::Process process({.argv = {withOpenFileLimit(dir, 17)},
                               .environment = programEnvironment(*xvfb),
                               .stdoutPath = dir.file("stdout.txt"),
                               .stderrPath = dir.file("stderr.txt")});
    const auto status = process.waitFor(60s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(status->exitCode, EXIT_FAILURE) << status->describe();
    const std::string errors = readFile(dir.file("stderr.txt"));
    EXPECT_TRUE(errors.ends_with(
        "[fatal  ] ofAppRunner: the limit on open files (ulimit -n 17) is too low for the program's own pictures\n"))
        << errors;
}

// Files that hang or flood FreeImage cost the decoder helper, within its limits: the
// error lines, and the good picture dropped with them shows. The PICT hang lasts until
// the helper's processor-time limit, or its wall-clock limit on a machine too busy to
// give it that much time.
struct LimitCase {
    const char* name;
    const char* file;
    void (*write)(const std::string&);
    std::vector<std::string> reasons;
};

class DecoderLimit : public OddDrop, public testing::WithParamInterface<LimitCase> {};

TEST_P(DecoderLimit, CostsTheErrorLinesAndThePictureDroppedWithItShows) {
    const LimitCase& limitCase = GetParam();
    const std::string path = dir.file(limitCase.file);
    limitCase.write(path);
    Tessella tessella(*xvfb, dir);
    ASSERT_TRUE(tessella.showsFirstFrame());

    const LogSince err(tessella.stderrPath);
    EXPECT_TRUE(tessella.client.drop(tessella.window, {path, after.make(dir)}));
    EXPECT_TRUE(eventually([&] { return err.lines().size() >= 2; }, 40s));
    EXPECT_TRUE(showsMosaic(tessella, after.mosaic()));
    const std::vector<std::string> lines = err.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], loadErrorLine(path));
    const auto said = [&lines](const std::string& reason) {
        return lines[1] == "[error  ] ofImage: loadImage(): " + reason;
    };
    EXPECT_TRUE(std::any_of(limitCase.reasons.begin(), limitCase.reasons.end(), said)) << lines[1];
    EXPECT_TRUE(tessella.process.running());
    expectEndsCleanly(tessella);
}

INSTANTIATE_TEST_SUITE_P(
    Files, DecoderLimit,
    testing::Values(LimitCase{"HangingPict",
                              "x.pct",
                              writeTextAsPict,
                              {"the decoder stopped after 10 s", "the decoder stopped after 20 s"}},
                    LimitCase{"DdsBomb", "bomb.dds", writeDdsBomb, {"the decoder needed more than 3072 MB"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Drops a file that hangs the decoder and waits for its helper to run; the window has
// finished the drop by then. Gives the file's path.
std::string dropHangingFile(Tessella& tessella, const TempDir& dir) {
    const std::string path = dir.file("x.pct");
    writeTextAsPict(path);
    EXPECT_TRUE(tessella.client.drop(tessella.window, {path}));
    EXPECT_TRUE(eventually([&] { return helperProcesses(tessella.process.pid()) > 0; }));
    return path;
}

// While a helper is held by a file that hangs it, the window goes on answering: the
// drag source hears back while the helper runs, and a drop that comes meanwhile is
// shown once the hang has cost its error lines.
TEST_F(OddDrop, DropDuringAHangIsFinishedAtOnceAndShownAfterIt) {
    Tessella tessella(*xvfb, dir);
    ASSERT_TRUE(tessella.showsFirstFrame());

    const LogSince err(tessella.stderrPath);
    const std::string path = dropHangingFile(tessella, dir);
    ASSERT_TRUE(tessella.client.drop(tessella.window, {after.make(dir)}));
    EXPECT_EQ(err.lines(), std::vector<std::string>{}); // the hang still holds the helper
    EXPECT_TRUE(eventually([&] { return err.lines().size() >= 2; }, 40s));
    EXPECT_TRUE(showsMosaic(tessella, after.mosaic()));
    const std::vector<std::string> lines = err.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], loadErrorLine(path));
    expectEndsCleanly(tessella);
}

class EndedDuringAHang : public OddDrop, public testing::WithParamInterface<Ending> {};

// The program ends at once, its helper killed: had it waited for the helper's limits,
// it would have logged why the file failed.
TEST_P(EndedDuringAHang, EndsWithStatusZeroWithoutWaitingForTheHelper) {
    Tessella tessella(*xvfb, dir);
    ASSERT_TRUE(tessella.showsFirstFrame());

    const LogSince err(tessella.stderrPath);
    dropHangingFile(tessella, dir);
    expectEndsWithStatusZero(tessella, GetParam(), 30s);
    EXPECT_EQ(err.lines(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Endings, EndedDuringAHang, testing::ValuesIn(endings()),
                         [](const auto& info) { return info.param.name; });

// A file that crashes FreeImage when its pixels are decoded (its header reads fine)
// costs the helper: shown alone, it gives the error lines; the next drop shows.
TEST_F(OddDrop, FileThatCrashesTheDecoderCostsTheErrorLinesAndTheNextDropShows) {
    const std::string path = dir.file("crash.psd");
    writePsdThatCrashesFreeImage(path);
    Tessella tessella(*xvfb, dir);
    ASSERT_TRUE(tessella.showsFirstFrame());

    const LogSince err(tessella.stderrPath);
    ASSERT_TRUE(tessella.client.drop(tessella.window, {path}));
    ASSERT_TRUE(eventually([&] { return err.lines().size() >= 2; }));
    const std::vector<std::string> lines = err.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], loadErrorLine(path));
    // SIGSEGV; a sanitizer build's helper is stopped by its filter (SIGSYS) when its
    // report reaches for what the filter forbids.
    EXPECT_TRUE(lines[1].starts_with("[error  ] ofImage: loadImage(): the decoder crashed (signal ")) << lines[1];

    ASSERT_TRUE(tessella.client.drop(tessella.window, {after.make(dir)}));
    EXPECT_TRUE(showsMosaic(tessella, after.mosaic()));
    expectEndsCleanly(tessella);
}

} // namespace
