// tessella-render against the real program: each mosaic it writes equals, pixel for
// pixel, the window after a real drop of the same picture under Xvfb; and its
// command line: exit statuses, output names, and the input left as it was.
#include "reliability/corpus.h"
#include "tessella_process.h"

#include "ofImage.h"

#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

const std::filesystem::path renderExecutable = TESSELLA_RENDER_EXECUTABLE;

struct RenderRun {
    xharness::ExitStatus status;
    std::string out, err;
};

// Runs tessella-render with no display to use, in the folder given.
RenderRun render(const TempDir& logs, const std::vector<std::string>& arguments,
                 const std::string& workingDirectory = "") {
    std::vector<std::string> argv{renderExecutable.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const std::string out = logs.file("render-out.txt"), err = logs.file("render-err.txt");
    xharness::Process process({.argv = argv,
                               .environment = {"DISPLAY="},
                               .workingDirectory = workingDirectory,
                               .stdoutPath = out,
                               .stderrPath = err});
    const std::optional<xharness::ExitStatus> status = process.waitFor(60s);
    if (!status) {
        ADD_FAILURE() << "tessella-render did not end";
        return {};
    }
    return {*status, readFile(out), readFile(err)};
}

xharness::Image readPng(const std::string& path) {
    ofImage png;
    xharness::Image image;
    if (!png.loadImage(path) || png.getNumChannels() != 3) {
        ADD_FAILURE() << "no RGB picture at " << path;
        return image;
    }
    image.width = static_cast<int>(png.getWidth());
    image.height = static_cast<int>(png.getHeight());
    image.rgb.assign(png.getPixels(), png.getPixels() + 3 * image.width * image.height);
    return image;
}

int mismatches(const xharness::Image& a, const xharness::Image& b) {
    if (a.width != b.width || a.height != b.height) {
        return a.width * a.height + b.width * b.height;
    }
    int count = 0;
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            count += a.at(x, y) != b.at(x, y);
        }
    }
    return count;
}

// Varies across and down, differently in each channel, so every cell and every
// grid line has a colour of its own.
std::array<unsigned char, 4> ramp(int x, int y) {
    return {static_cast<unsigned char>(x * 5 + y), static_cast<unsigned char>(y * 3 + 40),
            static_cast<unsigned char>((x * y) % 251), static_cast<unsigned char>(255 - (x + y) % 128)};
}

struct PictureCase {
    std::string name;
    std::function<void(const std::string& path)> make;
};

void PrintTo(const PictureCase& c, std::ostream* out) { *out << c.name; }

const std::vector<PictureCase> pictureCases{
    {"rgb.png", [](const std::string& p) { writePicture(p, 200, 150, 3, ramp); }},
    {"rgba.png", [](const std::string& p) { writePicture(p, 160, 96, 4, ramp); }},
    {"grey.png", [](const std::string& p) { writePicture(p, 128, 100, 1, ramp); }},
    {"rgba16.png", [](const std::string& p) { writeRgba16Png(p, 96, 64, 0x1234, 0xabcd, 0x7f00); }},
    {"palette.png",
     [](const std::string& p) {
         writePalettePicture(p, 64, 96, 8, {90, 180, 30});
     }},
    {"sample.jpg", [](const std::string& p) { std::filesystem::copy_file(dataDir / "sample.jpg", p); }},
};

class RenderedLikeTheWindow : public testing::TestWithParam<PictureCase> {
protected:
    TempDir dir;
};

TEST_P(RenderedLikeTheWindow, PixelForPixel) {
    const std::string picture = dir.file(GetParam().name);
    GetParam().make(picture);
    std::filesystem::create_directory(dir.path() / "out");
    const RenderRun run = render(dir, {"-o", dir.file("out/%s.png"), picture});
    ASSERT_TRUE(run.status.succeeded()) << run.status.describe() << "\n" << run.err;
    const xharness::Image mosaic = readPng(dir.file("out/" + std::filesystem::path(picture).stem().string() + ".png"));
    ASSERT_GT(mosaic.width, 0);

    auto xvfb = xharness::Xvfb::start();
    {
        Tessella tessella(*xvfb, dir);
        ASSERT_TRUE(tessella.showsFirstFrame());
        ASSERT_TRUE(tessella.client.drop(tessella.window, {picture}));
        xharness::Image shot;
        const bool same = eventually([&] {
            shot = tessella.client.grab(tessella.window);
            return mismatches(shot, mosaic) == 0;
        });
        EXPECT_TRUE(same) << "window " << shot.width << "x" << shot.height << ", file " << mosaic.width << "x"
                          << mosaic.height << ", " << mismatches(shot, mosaic) << " pixels differ";
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, RenderedLikeTheWindow, testing::ValuesIn(pictureCases), [](const auto& info) {
    std::string name = info.param.name;
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
});

class Render : public testing::Test {
protected:
    TempDir dir;
    const std::string good = dir.file("good.png"), other = dir.file("other.png");
    void SetUp() override {
        writePicture(good, 96, 64, 3, ramp);
        writeSolidPicture(other, 64, 64, {10, 120, 200});
    }
};

// Pictures that give no mosaic: their reasons, no file, and the others still written.
TEST_F(Render, BadPicturesAmongGoodOnesFailTheRunButNotTheOthers) {
    const std::string tiny = dir.file("tiny.png"), notes = dir.file("notes.txt");
    writePicture(tiny, 20, 20, 3, ramp);
    writeTextFile(notes, "not a picture");
    const RenderRun run = render(dir, {"-j", "2", good, tiny, notes, other});
    EXPECT_EQ(run.status.exitCode, 1) << run.status.describe();
    EXPECT_TRUE(std::filesystem::exists(dir.file("good-mosaic.png")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("other-mosaic.png")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("tiny-mosaic.png")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("notes-mosaic.png")));
    EXPECT_NE(run.err.find(loadErrorLine(notes) + "\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("[error  ] tessella-render: \"" + tiny +
                           "\" holds no whole 32x32 block in its 20x20 "
                           "pixels: no mosaic written\n"),
              std::string::npos)
        << run.err;
    // Only the finished files: no temporary ones left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 8);
}

TEST_F(Render, AllGoodPicturesExitZero) {
    const RenderRun run = render(dir, {good, other});
    EXPECT_TRUE(run.status.succeeded()) << run.status.describe() << "\n" << run.err;
    EXPECT_EQ(run.err, "");
}

// Started with standard input, output and error closed, the renderer holds /dev/null
// there before any file, pipe or worker could take those numbers. Seen while its
// decoder helper is stuck on a picture that never decodes.
TEST_F(Render, StartedWithoutStandardStreamsHoldsDevNullInTheirPlace) {
    const std::string stuck = dir.file("x.pct");
    writeTextAsPict(stuck);
    xharness::Process process({.argv = {renderExecutable.string(), stuck},
                               .environment = {"DISPLAY="},
                               .standardStreamsClosed = true,
                               .ownProcessGroup = true});

    EXPECT_TRUE(eventually([&] { return standardStreamsAreDevNull(process.pid()); }));
    process.sendSignalToGroup(SIGKILL);
    EXPECT_TRUE(process.waitFor(10s).has_value());
}

struct CommandLineCase {
    std::string name;
    std::vector<std::string> arguments;
    int exitCode;
    std::string out;     // what stdout starts with
    std::string errPart; // a part of stderr
};

void PrintTo(const CommandLineCase& c, std::ostream* out) { *out << c.name; }

class CommandLine : public testing::TestWithParam<CommandLineCase> {
protected:
    TempDir dir;
};

TEST_P(CommandLine, ExitsWithItsStatus) {
    const RenderRun run = render(dir, GetParam().arguments);
    EXPECT_EQ(run.status.exitCode, GetParam().exitCode) << run.status.describe();
    EXPECT_EQ(run.out.substr(0, GetParam().out.size()), GetParam().out) << run.out;
    EXPECT_NE(run.err.find(GetParam().errPart), std::string::npos) << run.err;
}

const std::string usageLine = "usage: tessella-render [options] PICTURE...\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    testing::Values(CommandLineCase{"Version", {"--version"}, 0, "tessella-render " TESSELLA_VERSION "\n", ""},
                    CommandLineCase{"Help", {"-h"}, 0, usageLine, ""},
                    CommandLineCase{"UnknownShortOption", {"-x", "a.png"}, 2, "", "unknown option -x\n" + usageLine},
                    CommandLineCase{"UnknownLongOption", {"--size=3", "a.png"}, 2, "", "unknown option --size=3\n"},
                    CommandLineCase{"NoPicture", {}, 2, "", "no picture given\n" + usageLine},
                    CommandLineCase{"NoJobs", {"-j", "0", "a.png"}, 2, "", usageLine},
                    CommandLineCase{"MissingValue", {"a.png", "-o"}, 2, "", "-o needs a value\n"}),
    [](const auto& info) { return info.param.name; });

struct Naming {
    std::string name;
    std::string pattern; // empty: the default
    std::string written; // relative to the test's folder, where the picture lies in pictures/
};

void PrintTo(const Naming& c, std::ostream* out) { *out << c.name; }

class OutputPattern : public testing::TestWithParam<Naming> {
protected:
    TempDir dir;
};

// Run from the test's folder on pictures/photo.png.
TEST_P(OutputPattern, NamesTheFile) {
    std::filesystem::create_directories(dir.path() / "pictures");
    std::filesystem::create_directories(dir.path() / "out");
    writePicture(dir.file("pictures/photo.png"), 64, 64, 3, ramp);
    std::vector<std::string> arguments{"pictures/photo.png"};
    if (!GetParam().pattern.empty()) {
        arguments.insert(arguments.begin(), {"--output", GetParam().pattern});
    }
    const RenderRun run = render(dir, arguments, dir.path().string());
    EXPECT_TRUE(run.status.succeeded()) << run.status.describe() << "\n" << run.err;
    EXPECT_TRUE(std::filesystem::exists(dir.path() / GetParam().written));
    EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(dir.path()), {}), 6)
        << "pictures/, out/, the picture, the mosaic and the two logs";
}

INSTANTIATE_TEST_SUITE_P(Names, OutputPattern,
                         testing::Values(Naming{"Default", "", "pictures/photo-mosaic.png"},
                                         Naming{"BesideThePicture", "tile-%s.png", "pictures/tile-photo.png"},
                                         Naming{"IntoAFolder", "out/%s.png", "out/photo.png"},
                                         Naming{"EveryPlaceholder", "out/%s-%s.png", "out/photo-photo.png"}),
                         [](const auto& info) { return info.param.name; });

// A pattern that names the picture itself: refused, and the picture is left as it was.
TEST_F(Render, NeverWritesOverThePicture) {
    struct stat before {};
    ASSERT_EQ(stat(good.c_str(), &before), 0);
    const std::string bytes = readFile(good);
    const RenderRun run = render(dir, {"-o", "%s.png", good});
    EXPECT_EQ(run.status.exitCode, 1) << run.status.describe();
    EXPECT_NE(run.err.find("cannot write \"" + good + "\": it is the picture itself"), std::string::npos) << run.err;
    struct stat after {};
    ASSERT_EQ(stat(good.c_str(), &after), 0);
    EXPECT_EQ(readFile(good), bytes);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// Through a second name (a hard link) the picture is still itself.
TEST_F(Render, NeverWritesOverThePictureUnderAnotherName) {
    std::filesystem::create_hard_link(good, dir.file("good-mosaic.png"));
    const std::string bytes = readFile(good);
    const RenderRun run = render(dir, {good});
    EXPECT_EQ(run.status.exitCode, 1) << run.status.describe();
    EXPECT_EQ(readFile(good), bytes);
}

} // namespace
