// tessella-render against the real program: each mosaic it writes equals, pixel for
// pixel, the window after a real drop of the same picture under Xvfb; and its
// command line: exit statuses, output names, and the input left as it was.
#include "reliability/corpus.h"
#include "render_run.h"

#include "ofImage.h"

#include <X11/Xatom.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One picture for the window comparison: its file name, which also names the test and gives the
// mosaic its stem, and a function that writes that picture at the path it is handed.
struct PictureCase {
    std::string name;
    std::function<void(const std::string& path)> make;
};

// Lets GoogleTest print a case by its name in failure messages instead of dumping the object's
// bytes.
void PrintTo(const PictureCase& c, std::ostream* out) { *out << c.name; }

// A picture of tests/data, for the formats FreeImage cannot write.
std::function<void(const std::string&)> committedFixture(const std::string& file) {
    // The copy lands under the case's own file name, so the mosaic's stem comes from the case and
    // not from the fixture; std::filesystem::copy_file throws if the destination already exists.
    return [file](const std::string& p) { std::filesystem::copy_file(std::string(TESSELLA_TEST_DATA) + "/" + file, p); };
}

// netpbm's P7 of grey and alpha, 8 bits a sample: grey across, alpha down.
void writeGreyAlphaPam(const std::string& path, int width, int height) {
    // The header ends with ENDHDR and a newline, and the samples follow row by row, two bytes a
    // pixel.
    const std::string header = "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) +
                               "\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n";
    std::vector<unsigned char> bytes(header.begin(), header.end());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Grey rises with x from 0 to 255; for width 90, x 45 gives 45 * 255 / 89, which
            // integer division truncates to 128.
            bytes.push_back(static_cast<unsigned char>(x * 255 / (width - 1)));
            // Alpha rises with y from 64 at the top to 64 + 191 = 255 at the bottom, so no row is
            // fully transparent.
            bytes.push_back(static_cast<unsigned char>(64 + y * 191 / (height - 1)));
        }
    }
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the caller hands the path on.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// A logo on a transparent background, 512 x 64 pixels, 16 x 2 cells of 32. Past the
// backdrop (x >= 320): cell column 12 is the logo, 13 its edge (left half logo, right
// half transparent), 14 uniformly half transparent; all else is transparent, over
// garbage that changes with the seed.
constexpr std::array<unsigned char, 4> logoColour{200, 40, 90, 255}, halfSeen{10, 220, 60, 128};

// Only the pixel's 32-pixel cell column picks the colour; y and the seed matter only in the
// transparent parts.
std::array<unsigned char, 4> logoPixel(int x, int y, int seed) {
    const int column = x / 32;
    // Column 13 is logo for its first 16 pixels: x 420 is 4 into that cell and gets the logo
    // colour, while x 440 is 24 into it and falls through to the transparent pixels.
    if (column == 12 || (column == 13 && x % 32 < 16)) {
        return logoColour;
    }
    if (column == 14) {
        // Alpha 128 across the whole cell, so the cell's mean alpha is exactly 128.
        return halfSeen;
    }
    // Alpha 0 under colours that wrap modulo 256 and change with the seed: two logos with
    // different seeds show the same pixels but hide different colours.
    return {static_cast<unsigned char>(x * 7 + seed * 97), static_cast<unsigned char>(y * 13 + seed),
            static_cast<unsigned char>(x * y + seed * 5), 0};
}

void writeLogo(const std::string& path, int seed) {
    // 512 x 64 with four channels, each pixel taken from logoPixel with this seed.
    writePicture(path, 512, 64, 4, [seed](int x, int y) { return logoPixel(x, y, seed); });
}

// Written PNGs (RGB, RGBA, grey, 16-bit, palette, a transparent logo), a netpbm PAM of grey and
// alpha, a JPEG, and committed files for formats FreeImage cannot write and for colour-managed
// pictures.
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
    {"lossy.jxl", committedFixture("jxl-lossy.jxl")},
    {"turned.heic", committedFixture("heif/turned.heic")},
    {"plasma.avif", committedFixture("heif/plasma.avif")},
    {"adobe-rgb.jpg", committedFixture("colour/adobe-rgb.jpg")},
    {"swapped-red-green.png", committedFixture("colour/swapped-red-green.png")},
    {"prophoto-16bit.png", committedFixture("colour/prophoto-16bit.png")},
    {"grey-alpha.pam", [](const std::string& p) { writeGreyAlphaPam(p, 90, 70); }},
    {"logo.png", [](const std::string& p) { writeLogo(p, 1); }},
};

// The real window, after a drop of the picture, shows the mosaic's pixels.
void expectWindowShows(const xharness::Xvfb& xvfb, const TempDir& dir, const std::string& picture,
                       const xharness::Image& mosaic) {
    // A fresh window for each call, against the given Xvfb and temporary folder; the drop is sent
    // only once it shows its first frame, and otherwise the test stops here.
    Tessella tessella(xvfb, dir);
    ASSERT_TRUE(tessella.showsFirstFrame());
    ASSERT_TRUE(tessella.client.drop(tessella.window, {picture}));
    xharness::Image shot;
    // The grab sits inside the predicate, so each retry takes a new screenshot, and shot keeps the
    // last one for the failure message.
    const bool same = eventually([&] {
        shot = tessella.client.grab(tessella.window);
        return mismatches(shot, mosaic) == 0;
    });
    // Both sizes are reported, so a size mismatch can be told apart from pixels that differ.
    EXPECT_TRUE(same) << "window " << shot.width << "x" << shot.height << ", file " << mosaic.width << "x"
                      << mosaic.height << ", " << mismatches(shot, mosaic) << " pixels differ";
}

// Each instance gets a fresh TempDir, which holds the picture, the out folder and the window's
// files.
class RenderedLikeTheWindow : public testing::TestWithParam<PictureCase> {
protected:
    TempDir dir;
};

TEST_P(RenderedLikeTheWindow, PixelForPixel) {
    // The picture is written under the case's name, so its stem becomes the mosaic's file name in
    // out/.
    const std::string picture = dir.file(GetParam().name);
    GetParam().make(picture);
    // The output folder has to exist before the run, because a missing one stops the renderer
    // before any picture.
    std::filesystem::create_directory(dir.path() / "out");
    const RenderRun run = render(dir, {"-o", dir.file("out/%s.png"), picture});
    ASSERT_TRUE(run.status.succeeded()) << run.status.describe() << "\n" << run.err;
    // Rebuilt from the stem the way the renderer fills in %s: grey-alpha.pam gives
    // out/grey-alpha.png.
    const xharness::Image mosaic = readPng(dir.file("out/" + std::filesystem::path(picture).stem().string() + ".png"));
    // A zero width means the PNG could not be read, and comparing the window against it would
    // prove nothing.
    ASSERT_GT(mosaic.width, 0);

    // A new Xvfb is started for each case, and the window is compared with the file just written.
    expectWindowShows(*xharness::Xvfb::start(), dir, picture, mosaic);
}

// A desktop that sets a scale of 2 (Xft.dpi 192: GLFW's content scale 2) leaves the
// window's pixels one to one: the window is the mosaic's size and equals the file.
TEST(RenderedLikeTheWindowOnAScaledDesktop, PixelForPixel) {
    const TempDir dir;
    const std::string picture = dir.file("rgb.png");
    // The mosaic is rendered before any X server is involved; the scaled window must still equal
    // it.
    writePicture(picture, 200, 150, 3, ramp);
    const RenderRun run = render(dir, {"-o", dir.file("mosaic.png"), picture});
    ASSERT_TRUE(run.status.succeeded()) << run.status.describe() << "\n" << run.err;
    const xharness::Image mosaic = readPng(dir.file("mosaic.png"));

    // The server is kept in xvfb rather than a temporary, because the property is set on it before
    // the window opens.
    auto xvfb = xharness::Xvfb::start();
    Display* desktop = XOpenDisplay(xvfb->display().c_str());
    ASSERT_NE(desktop, nullptr);
    const std::string resources = "Xft.dpi:\t192\n";
    // Replaces the root window's RESOURCE_MANAGER property with a single resource, Xft.dpi at 192,
    // which GLFW turns into a content scale of 2.
    XChangeProperty(desktop, DefaultRootWindow(desktop), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
    // XCloseDisplay syncs the connection, so the property is on the server before
    // expectWindowShows starts the window.
    XCloseDisplay(desktop);
    expectWindowShows(*xvfb, dir, picture, mosaic);
}

// GoogleTest names allow only letters, digits and underscores, so rgba16.png becomes rgba16_png
// and grey-alpha.pam becomes grey_alpha_pam.
INSTANTIATE_TEST_SUITE_P(Pictures, RenderedLikeTheWindow, testing::ValuesIn(pictureCases), [](const auto& info) {
    std::string name = info.param.name;
    // The cast to unsigned char keeps std::isalnum defined for bytes above 127.
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
});

// The fixture holds two pictures that both give a mosaic: good, a 96x64 RGB ramp, and other, a
// 64x64 solid colour.
class Render : public testing::Test {
protected:
    TempDir dir;
    // These initialisers call dir.file, so dir must stay declared above them, because members are
    // built in declaration order.
    const std::string good = dir.file("good.png"), other = dir.file("other.png");
    void SetUp() override {
        writePicture(good, 96, 64, 3, ramp);
        writeSolidPicture(other, 64, 64, {10, 120, 200});
    }
};

// Pictures that give no mosaic: their reasons, no file, and the others still written.
TEST_F(Render, BadPicturesAmongGoodOnesFailTheRunButNotTheOthers) {
    // tiny is smaller than one 32x32 block, and notes is text rather than a picture.
    const std::string tiny = dir.file("tiny.png"), notes = dir.file("notes.txt");
    writePicture(tiny, 20, 20, 3, ramp);
    writeTextFile(notes, "not a picture");
    // Two workers over four pictures, with the bad two between the good ones.
    const RenderRun run = render(dir, {"-j", "2", good, tiny, notes, other});
    // Exit 1 means some pictures failed while others were written; the usage errors elsewhere exit
    // 2.
    EXPECT_EQ(run.status.exitCode, 1) << run.status.describe();
    EXPECT_TRUE(std::filesystem::exists(dir.file("good-mosaic.png")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("other-mosaic.png")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("tiny-mosaic.png")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("notes-mosaic.png")));
    // The text file's line is the whole line loadErrorLine gives for that path.
    EXPECT_NE(run.err.find(loadErrorLine(notes) + "\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("[error  ] tessella-render: \"" + tiny +
                           "\": holds no whole 32x32 block in its 20x20 "
                           "pixels: no mosaic written\n"),
              std::string::npos)
        << run.err;
    // Only the finished files: no temporary ones left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 8);
}

TEST_F(Render, AllGoodPicturesExitZero) {
    // With no options, each mosaic goes beside its picture as name-mosaic.png.
    const RenderRun run = render(dir, {good, other});
    EXPECT_TRUE(run.status.succeeded()) << run.status.describe() << "\n" << run.err;
    // A run that succeeds, without a terminal, prints nothing on either stream.
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");
}

// Started with standard input, output and error closed, the renderer holds /dev/null
// there before any file, pipe or worker could take those numbers. Seen while its
// decoder helper is stuck on a picture that never decodes.
TEST_F(Render, StartedWithoutStandardStreamsHoldsDevNullInTheirPlace) {
    // The .pct file is the one whose decode never ends, and that keeps the process alive while its
    // streams are checked.
    const std::string stuck = dir.file("x.pct");
    writeTextAsPict(stuck);
    // An empty DISPLAY, all three standard streams closed, and the renderer leading its own
    // process group.
    xharness::Process process({.argv = {renderExecutable.string(), stuck},
                               .environment = {"DISPLAY="},
                               .standardStreamsClosed = true,
                               .ownProcessGroup = true});

    // Polled until descriptors 0, 1 and 2 of the process all point at /dev/null.
    EXPECT_TRUE(eventually([&] { return standardStreamsAreDevNull(process.pid()); }));
    // The signal goes to the whole group, not only to the renderer, so the stuck decoder helper
    // ends too.
    process.sendSignalToGroup(SIGKILL);
    // Ten seconds for the killed process to be reaped; no value means it never ended.
    EXPECT_TRUE(process.waitFor(10s).has_value());
}

// One command line and what it must give: the exit status, a prefix of standard output, and a part
// of standard error.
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
    // Only the first out.size() bytes are compared, so an empty out checks nothing on standard
    // output.
    EXPECT_EQ(run.out.substr(0, GetParam().out.size()), GetParam().out) << run.out;
    // An empty errPart is found at position 0, so the Version and Help cases do not check standard
    // error at all.
    EXPECT_NE(run.err.find(GetParam().errPart), std::string::npos) << run.err;
}

// The usage line: -h prints it to standard output, and usage errors append it to their message on
// standard error.
const std::string usageLine = "usage: tessella-render [options] PICTURE...\n";

// The pictures named here are never created, so each verdict comes from the arguments alone; every
// refusal exits 2. Traced: --block 1 with --fit 12000 gives 12000 cells a side, 12000 x 12000 =
// 144000000, over 1024 x 1024 = 1048576, and 99999999999 exceeds 2147483647, the largest 32-bit
// int.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    testing::Values(CommandLineCase{"Version", {"--version"}, 0, "tessella-render " TESSELLA_VERSION "\n", ""},
                    CommandLineCase{"Help", {"-h"}, 0, usageLine, ""},
                    CommandLineCase{"UnknownShortOption", {"-x", "a.png"}, 2, "", "unknown option -x\n" + usageLine},
                    CommandLineCase{"UnknownLongOption", {"--size=3", "a.png"}, 2, "", "unknown option --size=3\n"},
                    CommandLineCase{"NoPicture", {}, 2, "", "no picture given\n" + usageLine},
                    CommandLineCase{"NoJobs", {"-j", "0", "a.png"}, 2, "", usageLine},
                    CommandLineCase{"MissingValue", {"a.png", "-o"}, 2, "", "-o needs a value\n"},
                    CommandLineCase{"OnePatternForSeveral",
                                    {"-o", "out.png", "a.png", "b.png"},
                                    2,
                                    "",
                                    "the output pattern 'out.png' has no %s: all 2 pictures would be written to one "
                                    "file\n"},
                    CommandLineCase{"EmptyPattern", {"-o", "", "a.png"}, 2, "", "the output pattern is empty\n"},
                    CommandLineCase{"FolderPattern", {"-o", ".", "a.png"}, 2, "", "'.' names a folder, not a file\n"},
                    CommandLineCase{"FolderPatternWithSlash",
                                    {"-o", "out/", "a.png"},
                                    2,
                                    "",
                                    "'out/' names a folder, not a file\n"},
                    CommandLineCase{"UnwrittenFormat",
                                    {"-o", "%s.gif", "a.png"},
                                    2,
                                    "",
                                    "'%s.gif' names no format: '.gif' is no format written here (one of .png, .jpg"},
                    CommandLineCase{"NoExtension", {"-o", "out/%s", "a.png"}, 2, "", "names no format: it has no extension"},
                    CommandLineCase{"StandardOutputForTwo",
                                    {"-o", "-", "a.png", "b.png"},
                                    2,
                                    "",
                                    "-o - writes one picture to standard output, not 2\n"},
                    CommandLineCase{"StandardInputTwice", {"-", "-"}, 2, "", "standard input (-) can be read once"},
                    CommandLineCase{"NoBlock",
                                    {"--block", "0", "a.png"},
                                    2,
                                    "",
                                    "--block wants a whole number from 1 to 2147483647, not '0'\n"},
                    CommandLineCase{"NoFit",
                                    {"--fit", "x", "a.png"},
                                    2,
                                    "",
                                    "--fit wants a whole number from 1 to 2147483647, not 'x'\n"},
                    CommandLineCase{"FitBeyondItsRange",
                                    {"--fit", "99999999999", "a.png"},
                                    2,
                                    "",
                                    "--fit wants a whole number from 1 to 2147483647, not '99999999999'\n"},
                    CommandLineCase{"UnwrittenFormatAsGiven",
                                    {"-o", "%s.JPG[q=90]", "a.png"},
                                    2,
                                    "",
                                    "names no format: '.JPG[q=90]' is no format written here"},
                    CommandLineCase{"MoreCellsThanAreDrawn",
                                    {"--fit", "12000", "--block", "1", "big.png"},
                                    2,
                                    "",
                                    "--block 1 with --fit 12000 makes up to 144000000 cells; the renderer draws at "
                                    "most 1048576 (1024x1024, about 1024 MiB to draw): a larger block or a smaller "
                                    "fit\n"},
                    CommandLineCase{"QualityBeyondItsRange",
                                    {"--quality", "101", "-o", "%s.jpg", "a.png"},
                                    2,
                                    "",
                                    "--quality wants a whole number from 1 to 100, not '101'\n"},
                    CommandLineCase{"QualityOfAPng",
                                    {"--quality", "80", "a.png"},
                                    2,
                                    "",
                                    "--quality is for .jpg, .jpeg and .webp outputs, not the output pattern "
                                    "'%s-mosaic.png'\n"},
                    CommandLineCase{"QualityOnStandardOutput",
                                    {"--quality", "80", "-o", "-", "a.png"},
                                    2,
                                    "",
                                    "--quality is for .jpg, .jpeg and .webp outputs: -o - writes a PNG\n"},
                    CommandLineCase{"BlockOverFit",
                                    {"--block", "64", "--fit", "48", "a.png"},
                                    2,
                                    "",
                                    "a block of 64 pixels does not fit in a picture fitted to 48\n"}),
    [](const auto& info) { return info.param.name; });

// One output pattern and the file it must produce for pictures/photo.png.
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
    // Both folders exist before the run, because an output folder has to be there already.
    std::filesystem::create_directories(dir.path() / "pictures");
    std::filesystem::create_directories(dir.path() / "out");
    // The picture is given by a path relative to the test's folder, which serves as the working
    // folder.
    writePicture(dir.file("pictures/photo.png"), 64, 64, 3, ramp);
    std::vector<std::string> arguments{"pictures/photo.png"};
    if (!GetParam().pattern.empty()) {
        // --output and its pattern go before the picture; an empty pattern leaves the default in
        // place.
        arguments.insert(arguments.begin(), {"--output", GetParam().pattern});
    }
    // Run from the test's folder, so relative pictures and patterns resolve there.
    const RenderRun run = render(dir, arguments, {.workingDirectory = dir.path().string()});
    EXPECT_TRUE(run.status.succeeded()) << run.status.describe() << "\n" << run.err;
    // Traced: a pattern without a folder lands beside the picture (tile-%s.png gives
    // pictures/tile-photo.png), every %s is the stem, %e is the extension without its dot, and
    // other percent signs stay, so out/%%s%x-%e.png gives out/%photo%x-png.png.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / GetParam().written));
    // A seventh entry would be a stray or temporary file.
    EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(dir.path()), {}), 6)
        << "pictures/, out/, the picture, the mosaic and the two logs";
}

INSTANTIATE_TEST_SUITE_P(Names, OutputPattern,
                         testing::Values(Naming{"Default", "", "pictures/photo-mosaic.png"},
                                         Naming{"BesideThePicture", "tile-%s.png", "pictures/tile-photo.png"},
                                         Naming{"IntoAFolder", "out/%s.png", "out/photo.png"},
                                         Naming{"EveryPlaceholder", "out/%s-%s.png", "out/photo-photo.png"},
                                         Naming{"Extension", "out/%s-%e.png", "out/photo-png.png"},
                                         Naming{"PercentSignsElsewhereKept", "out/%%s%x-%e.png", "out/%photo%x-png.png"}),
                         [](const auto& info) { return info.param.name; });

// A pattern that names the picture itself: refused, and the picture is left as it was.
TEST_F(Render, NeverWritesOverThePicture) {
    // stat is taken before the run, so the inode and modification time can be compared afterwards.
    struct stat before {};
    ASSERT_EQ(stat(good.c_str(), &before), 0);
    const std::string bytes = readFile(good);
    // %s.png has no folder, so it is placed beside good.png and names good.png itself.
    const RenderRun run = render(dir, {"-o", "%s.png", good});
    EXPECT_EQ(run.status.exitCode, 2) << run.status.describe();
    // The message is the whole of standard error, and the run exits 2, before anything is
    // rendered.
    EXPECT_EQ(run.err, "[error  ] tessella-render: the mosaic of \"" + good + "\" would be written to \"" + good +
                           "\", which is that picture itself: nothing rendered\n");
    struct stat after {};
    ASSERT_EQ(stat(good.c_str(), &after), 0);
    EXPECT_EQ(readFile(good), bytes);
    // An unchanged inode and nanosecond modification time show the file was neither replaced by a
    // new one nor rewritten with the same bytes.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// Through a second name (a hard link) the picture is still itself.
TEST_F(Render, NeverWritesOverThePictureUnderAnotherName) {
    // The default output name, good-mosaic.png, is made a second name of good.png, so writing that
    // output would overwrite the picture.
    std::filesystem::create_hard_link(good, dir.file("good-mosaic.png"));
    const std::string bytes = readFile(good);
    const RenderRun run = render(dir, {good});
    // The default pattern applies, and the picture is still recognised even though the output's
    // name differs from its own.
    EXPECT_EQ(run.status.exitCode, 2) << run.status.describe();
    EXPECT_NE(run.err.find("which is that picture itself: nothing rendered\n"), std::string::npos) << run.err;
    EXPECT_EQ(readFile(good), bytes);
}

// The picture, and the other picture of the run whose mosaic would be written over
// it, are both named before anything is rendered; no picture changes.
struct Overwrite {
    std::string name;
    std::vector<std::string> pictures; // in the test's folder, in the order given
    // Adds the case's extra files to the test's folder, after a.jpg and b.png exist.
    std::function<void(const TempDir& dir)> make;
    std::string mosaicOf, writtenTo, picture; // the line's three names
};

void PrintTo(const Overwrite& c, std::ostream* out) { *out << c.name; }

class OverAnotherPicture : public testing::TestWithParam<Overwrite> {
protected:
    TempDir dir;
};

TEST_P(OverAnotherPicture, IsRefusedBeforeAnyPicture) {
    // a.jpg and b.png exist in every case, and make adds whatever the case needs.
    std::filesystem::copy_file(dataDir / "sample.jpg", dir.file("a.jpg"));
    writePicture(dir.file("b.png"), 96, 64, 3, ramp);
    GetParam().make(dir);
    // Each file's bytes, by name, before the run, so a change to any of them shows afterwards.
    std::map<std::string, std::string> before;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        before[entry.path().filename().string()] = readFile(entry.path().string());
    }
    std::vector<std::string> arguments{"-j", "1"};
    for (const std::string& picture : GetParam().pictures) {
        // Pictures are passed as absolute paths, in the case's order.
        arguments.push_back(dir.file(picture));
    }
    const RenderRun run = render(dir, arguments);
    EXPECT_EQ(run.status.exitCode, 2) << run.status.describe();
    // The line names three files: the picture whose mosaic it is, the output path, and the picture
    // found at that path.
    EXPECT_EQ(run.err, "[error  ] tessella-render: the mosaic of \"" + dir.file(GetParam().mosaicOf) +
                           "\" would be written to \"" + dir.file(GetParam().writtenTo) +
                           "\", which is the picture \"" + dir.file(GetParam().picture) + "\": nothing rendered\n");
    // Every file that existed before, pictures included, must still hold its bytes.
    for (const auto& [name, bytes] : before) {
        EXPECT_TRUE(readFile(dir.file(name)) == bytes) << name << " changed";
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), before.size() + 2)
        << "no file but the two logs is new";
}

// ALaterOne and AnEarlierOne differ only in order, so which picture comes first does not matter.
// In UnderASecondName, a-mosaic.png is a hard link to b.png, so b.png is the picture named. In
// OneNotThereYet, a-mosaic.png is given as a picture but does not exist, and the run is still
// refused.
INSTANTIATE_TEST_SUITE_P(
    Pictures, OverAnotherPicture,
    testing::Values(
        Overwrite{"ALaterOne", {"a.jpg", "a-mosaic.png"},
                  [](const TempDir& d) { std::filesystem::copy_file(d.file("b.png"), d.file("a-mosaic.png")); },
                  "a.jpg", "a-mosaic.png", "a-mosaic.png"},
        Overwrite{"AnEarlierOne", {"a-mosaic.png", "a.jpg"},
                  [](const TempDir& d) { std::filesystem::copy_file(d.file("b.png"), d.file("a-mosaic.png")); },
                  "a.jpg", "a-mosaic.png", "a-mosaic.png"},
        Overwrite{"UnderASecondName", {"a.jpg", "b.png"},
                  [](const TempDir& d) { std::filesystem::create_hard_link(d.file("b.png"), d.file("a-mosaic.png")); },
                  "a.jpg", "a-mosaic.png", "b.png"},
        Overwrite{"OneNotThereYet", {"a.jpg", "a-mosaic.png"}, [](const TempDir&) {}, "a.jpg", "a-mosaic.png",
                  "a-mosaic.png"}),
    [](const auto& info) { return info.param.name; });

// Every option --help names, the man page documents too.
TEST(RenderHelp, NamesEveryOptionTheManPageDocuments) {
    TempDir dir;
    // --help prints to standard output and exits 0.
    const RenderRun run = render(dir, {"--help"});
    ASSERT_TRUE(run.status.succeeded());
    // The man page's source file, read as text with its roff escapes.
    const std::string manPage = readFile(TESSELLA_MAN_PAGE);
    ASSERT_FALSE(manPage.empty());
    int options = 0;
    // Phrases that must appear in --help; the man page check below works from the help text's own
    // -- occurrences.
    for (const std::string option : {"--output", "--jobs", "--block", "--fit", "--quality", "--quiet", "--help",
                                     "--version", "-o -", "named -", "%e"}) {
        EXPECT_NE(run.out.find(option), std::string::npos) << option << " missing from --help:\n" << run.out;
    }
    // Each "--" in the help text starts an option name; the next search starts two bytes on, so
    // the same dashes are not found again.
    for (std::size_t at = run.out.find("--"); at != std::string::npos; at = run.out.find("--", at + 2)) {
        // The name runs up to the first space, comma, equals sign or newline, so "--fit" followed
        // by a space gives fit.
        const std::string option = run.out.substr(at + 2, run.out.find_first_of(" ,=\n", at) - at - 2);
        // roff writes each hyphen of an option as \-, so --fit is searched for as \-\-fit.
        EXPECT_NE(manPage.find("\\-\\-" + option), std::string::npos) << "--" << option << " missing from the man page";
        ++options;
    }
    // At least eight occurrences, so the loop cannot pass by finding almost nothing.
    EXPECT_GE(options, 8);
    EXPECT_NE(manPage.find("replaced"), std::string::npos) << "the man page says existing outputs are replaced";
}

// A man page as man shows it; empty where man is not installed.
std::string shownManPage(const TempDir& dir, const std::string& page) {
    try {
        // man -l formats the given file instead of a page from the system manual, and MANWIDTH=200
        // keeps lines from wrapping, so a NAME line can be searched in one piece.
        xharness::Process man({.argv = {"man", "-l", page},
                               .environment = {"MANWIDTH=200"},
                               .stdoutPath = dir.file("man.txt"),
                               .stderrPath = dir.file("man-err.txt")});
        // At most 60 seconds; a timeout, a failure or a non-zero exit gives an empty page.
        const std::optional<xharness::ExitStatus> status = man.waitFor(60s);
        return status && status->succeeded() ? readFile(dir.file("man.txt")) : "";
    } catch (const std::system_error&) {
        return "";
    }
}

// The NAME of tessella-render names every format it writes, and tessella's
// DIAGNOSTICS shows a line as the log prints it, its level padded to seven.
TEST(ManPages, ShowWhatTheProgramsDo) {
    TempDir dir;
    // Both pages go through man, so the checks see the formatted text and not the roff source.
    const std::string render = shownManPage(dir, TESSELLA_MAN_PAGE);
    const std::string window = shownManPage(dir, TESSELLA_WINDOW_MAN_PAGE);
    // If either page is empty, man cannot show it here, and the test is skipped rather than
    // failed.
    if (render.empty() || window.empty()) {
        GTEST_SKIP() << "man cannot show the pages here";
    }
    const std::size_t name = render.find("tessella-render - ");
    ASSERT_NE(name, std::string::npos) << render;
    // From "tessella-render - " to the end of that line, which the wide MANWIDTH keeps whole.
    const std::string nameLine = render.substr(name, render.find('\n', name) - name);
    for (const std::string format : {"PNG", "JPEG", "WebP", "TIFF", "BMP"}) {
        EXPECT_NE(nameLine.find(format), std::string::npos) << nameLine;
    }
    // The example line with its level padded to seven characters: "error" followed by two spaces.
    EXPECT_NE(window.find("[error  ] ofImage: loadImage(): couldn't load image from \"path\"\n"), std::string::npos)
        << window;
}

// Each extension its format, with the same pixels wherever the format is lossless.
TEST_F(Render, WritesTheFormatItsExtensionNames) {
    // The PNG render sets the expected size and, for lossless formats, the expected pixels.
    std::filesystem::create_directory(dir.path() / "out");
    ASSERT_TRUE(render(dir, {"-o", dir.file("out/%s.png"), good}).status.succeeded());
    const xharness::Image png = readPng(dir.file("out/good.png"));
    struct Expected {
        std::string extension;
        FREE_IMAGE_FORMAT format;
        bool lossless;
    };
    // .JPEG in capitals checks that the extension's case does not matter.
    for (const Expected& expected : {Expected{".jpg", FIF_JPEG, false}, Expected{".JPEG", FIF_JPEG, false},
                                     Expected{".webp", FIF_WEBP, true}, Expected{".tif", FIF_TIFF, true},
                                     Expected{".tiff", FIF_TIFF, true}, Expected{".bmp", FIF_BMP, true}}) {
        // With out/%s.jpg, good.png is written as out/good.jpg.
        const std::string output = dir.file("out/good" + expected.extension);
        const RenderRun run = render(dir, {"-o", dir.file("out/%s" + expected.extension), good});
        ASSERT_TRUE(run.status.succeeded()) << expected.extension << ": " << run.err;
        // FreeImage_GetFileType reads the file's signature, so the format is checked by content
        // and not by extension.
        EXPECT_EQ(FreeImage_GetFileType(output.c_str(), 0), expected.format) << expected.extension;
        ofImage written;
        // ofImage loads every written file, JPEG included, so its size can be compared with the
        // PNG's.
        ASSERT_TRUE(written.loadImage(output)) << expected.extension;
        EXPECT_EQ(written.getWidth(), png.width);
        EXPECT_EQ(written.getHeight(), png.height);
        if (expected.lossless) {
            // Only lossless formats must match the PNG pixel for pixel.
            EXPECT_EQ(mismatches(readPng(output), png), 0) << expected.extension;
        }
    }
}

// Pictures whose outputs would collide: nothing is rendered, and both are named.
TEST_F(Render, RefusesPicturesThatShareAnOutput) {
    // a/ holds a second picture with the stem good, and out/ is the output folder, which must
    // exist.
    std::filesystem::create_directories(dir.path() / "a");
    std::filesystem::create_directories(dir.path() / "out");
    const std::string twin = dir.file("a/good.jpg");
    std::filesystem::copy_file(dataDir / "sample.jpg", twin);
    // other.png has no twin, yet nothing is written for it either.
    const RenderRun run = render(dir, {"-o", dir.file("out/%s.png"), other, good, twin});
    EXPECT_EQ(run.status.exitCode, 2) << run.status.describe();
    // Both pictures with the stem good, in the order given, and their shared output.
    EXPECT_NE(run.err.find("\"" + good + "\", \"" + twin + "\" would all be written to \"" + dir.file("out/good.png") +
                           "\": nothing rendered\n"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "out"));
}

// Every group is named, not only the first; with %e such pictures get files of their own.
TEST_F(Render, PicturesThatShareANameAreNamedEveryGroupAndRenderedWithTheirExtension) {
    std::filesystem::create_directories(dir.path() / "out");
    // Two stems, each as a PNG and a JPEG: photo.jpg and photo.png both map to out/photo.png, and
    // raw.jpg and raw.png both map to out/raw.png.
    for (const std::string stem : {"photo", "raw"}) {
        writePicture(dir.file(stem + ".png"), 96, 64, 3, ramp);
        std::filesystem::copy_file(dataDir / "sample.jpg", dir.file(stem + ".jpg"));
    }
    const std::vector<std::string> pictures{dir.file("photo.jpg"), dir.file("photo.png"), dir.file("raw.jpg"),
                                            dir.file("raw.png")};
    std::vector<std::string> arguments{"-o", dir.file("out/%s.png")};
    arguments.insert(arguments.end(), pictures.begin(), pictures.end());
    const RenderRun refused = render(dir, arguments);
    EXPECT_EQ(refused.status.exitCode, 2) << refused.status.describe();
    // Each group gets its own line, so every collision is reported, not only the first.
    for (const std::string stem : {"photo", "raw"}) {
        EXPECT_NE(refused.err.find("\"" + dir.file(stem + ".jpg") + "\", \"" + dir.file(stem + ".png") +
                                   "\" would all be written to \"" + dir.file("out/" + stem + ".png") +
                                   "\": nothing rendered\n"),
                  std::string::npos)
            << refused.err;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "out"));

    // arguments[1] is the pattern after "-o"; with %e the four pictures map to photo-jpg.png,
    // photo-png.png, raw-jpg.png and raw-png.png.
    arguments[1] = dir.file("out/%s-%e.png");
    const RenderRun run = render(dir, arguments);
    EXPECT_TRUE(run.status.succeeded()) << run.status.describe() << "\n" << run.err;
    for (const std::string written : {"photo-jpg.png", "photo-png.png", "raw-jpg.png", "raw-png.png"}) {
        // A width above 0 shows each file was written as a readable PNG.
        EXPECT_GT(readPng(dir.file("out/" + written)).width, 0) << written;
    }
}

// Found before any picture is rendered: not even the pictures whose folder exists.
TEST_F(Render, MissingOutputFolderStopsTheRunBeforeAnyPicture) {
    // a/far.png lies in a folder that exists, yet it must not be rendered either.
    std::filesystem::create_directories(dir.path() / "a");
    const std::string elsewhere = dir.file("a/far.png");
    writePicture(elsewhere, 64, 64, 3, ramp);
    // missing/ is resolved against the working folder, which is the test's own folder.
    const RenderRun run = render(dir, {"-o", "missing/%s.png", good, elsewhere}, {.workingDirectory = dir.path()});
    EXPECT_EQ(run.status.exitCode, 2) << run.status.describe();
    // The message gives the folder's absolute path, not the relative one on the command line.
    EXPECT_EQ(run.err, "[error  ] tessella-render: the output folder \"" + dir.file("missing") +
                           "\" does not exist: nothing rendered\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 5)
        << "the fixture's two pictures, a/, and the two logs";
    // Only far.png: no mosaic was written beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "a"), {}), 1);
}

// The working folder is gone: a relative picture cannot be found, and that is said.
TEST_F(Render, DeletedWorkingFolderIsAReasonNotACrash) {
    // gone/ is created so the shell can enter it and then remove it.
    std::filesystem::create_directories(dir.path() / "gone");
    // The shell that starts it removes its working folder first.
    const std::string script = "cd \"$0\" && rmdir \"$0\" && exec \"$1\" good.png";
    // With sh -c, $0 is the folder and $1 is the renderer, so the script enters gone/, removes it,
    // and execs the renderer, whose working folder then no longer exists.
    xharness::Process process({.argv = {"/bin/sh", "-c", script, dir.file("gone"), renderExecutable.string()},
                               .environment = {"DISPLAY="},
                               .stdoutPath = dir.file("render-out.txt"),
                               .stderrPath = dir.file("render-err.txt")});
    // Used here for a process started directly; it gives the run's status and its standard error.
    const RenderRun deleted = endedRun(dir, process);
    EXPECT_EQ(deleted.status.exitCode, 1) << deleted.status.describe();
    // The whole of standard error: the picture as it was given, and the reason from the failed
    // lookup of the working folder.
    EXPECT_EQ(deleted.err, "[error  ] tessella-render: cannot tell where \"good.png\" is: the working folder: No "
                           "such file or directory\n");
}

// The line about a picture too small for one block gives the file's own size.
TEST_F(Render, TooSmallPictureIsToldInItsFilesSize) {
    const std::string strip = dir.file("strip.png");
    // Wide enough for many blocks, yet 31 rows cannot hold a block 32 high.
    writePicture(strip, 2000, 31, 3, ramp);
    // -q keeps errors, so the one line is still printed.
    const RenderRun run = render(dir, {"-q", strip});
    EXPECT_EQ(run.status.exitCode, 1) << run.status.describe();
    // The size given is the file's own, 2000x31.
    EXPECT_EQ(run.err, "[error  ] tessella-render: \"" + strip +
                           "\": holds no whole 32x32 block in its 2000x31 pixels: no mosaic written\n");
}

// Fitted to a side of 0 pixels, the picture holds no block: said with both sizes.
TEST_F(Render, PictureFittedToNothingIsSaid) {
    const std::string photo = dir.file("photo.png");
    writePicture(photo, 640, 480, 3, ramp);
    // Block 1 and fit 1: the longer side becomes 1, and the shorter is 480 x 1 / 640 = 0.75, which
    // comes out as 0, so no 1x1 block fits.
    const RenderRun run = render(dir, {"-q", "--fit", "1", "--block", "1", photo});
    EXPECT_EQ(run.status.exitCode, 1) << run.status.describe();
    // Both the file's 640x480 and the fitted 1x0 are named.
    EXPECT_EQ(run.err, "[error  ] tessella-render: \"" + photo +
                           "\": holds no whole 1x1 block in its 640x480 pixels fitted to 1x0: no mosaic written\n");
}

// FreeImage's warning about a picture names it, on standard error; standard output
// stays empty (it may be the picture itself).
TEST_F(Render, WarningsNameTheirPictureOnStandardError) {
    const std::string cut = dir.file("cut.jpg");
    writeRippledJpeg(cut, 256, 192, {220, 120, 30});
    // Half of the JPEG's bytes are kept; it still decodes, with a warning.
    truncateFile(cut, 0.5);
    // The warning comes from one of two workers and must still name its own picture.
    const RenderRun run = render(dir, {"-j", "2", good, cut, other});
    EXPECT_TRUE(run.status.succeeded()) << run.status.describe() << "\n" << run.err;
    // Standard output stays empty, because with -o - it carries the mosaic.
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("[warning] ofImage: \"" + cut + "\": Premature end of JPEG file\n"), std::string::npos)
        << run.err;
    // -q drops the warning, and the run still succeeds.
    const RenderRun quiet = render(dir, {"-q", "-j", "2", good, cut, other});
    EXPECT_TRUE(quiet.status.succeeded()) << quiet.status.describe();
    EXPECT_EQ(quiet.err, "");
}

// -q keeps the errors, and only them.
TEST_F(Render, QuietKeepsOnlyErrors) {
    const std::string notes = dir.file("notes.txt"), cut = dir.file("cut.jpg");
    writeTextFile(notes, "not a picture");
    writeRippledJpeg(cut, 256, 192, {220, 120, 30});
    truncateFile(cut, 0.5);
    // --quiet is the long form of -q.
    const RenderRun run = render(dir, {"--quiet", notes, cut});
    // The text file fails, so the run exits 1; the truncated JPEG only warns.
    EXPECT_EQ(run.status.exitCode, 1) << run.status.describe();
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(loadErrorLine(notes) + "\n"), std::string::npos) << run.err;
    std::istringstream lines(run.err);
    // Every line on standard error must begin with the error prefix; rfind at position 0 tests
    // only the start of the line.
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.rfind("[error  ] ", 0), 0u) << line;
    }
}

// The PNG on standard output is the file's, byte for byte; standard input is read
// as a picture file and named stdin.
TEST_F(Render, StandardOutputAndInputCarryTheSamePicture) {
    ASSERT_TRUE(render(dir, {good}).status.succeeded());
    // The file written beside good.png gives the reference bytes.
    const std::string file = readFile(dir.file("good-mosaic.png"));
    ASSERT_FALSE(file.empty());

    const RenderRun toOutput = render(dir, {"-o", "-", good});
    EXPECT_TRUE(toOutput.status.succeeded()) << toOutput.err;
    // Compared byte for byte; on failure only the two sizes are printed, not the PNG data.
    EXPECT_TRUE(toOutput.out == file) << toOutput.out.size() << " bytes on standard output, " << file.size()
                                      << " in the file";

    // Standard input is fed from good.png; its mosaic is named stdin-mosaic.png and is written in
    // the working folder, here the test's folder.
    const RenderRun fromInput = render(dir, {"-"}, {.workingDirectory = dir.path().string(), .standardInput = good});
    EXPECT_TRUE(fromInput.status.succeeded()) << fromInput.err;
    EXPECT_TRUE(readFile(dir.file("stdin-mosaic.png")) == file);

    // Both ends at once: the picture from standard input and the PNG to standard output.
    const RenderRun through = render(dir, {"-q", "-o", "-", "-"}, {.standardInput = good});
    EXPECT_TRUE(through.status.succeeded()) << through.err;
    EXPECT_TRUE(through.out == file);
}

// Standard input that holds no picture is refused as a file would be, and named.
TEST_F(Render, StandardInputWithoutAPictureIsNamed) {
    const std::string notes = dir.file("notes.txt");
    writeTextFile(notes, "not a picture");
    // -o - and - together, with a text file on standard input.
    const RenderRun run = render(dir, {"-o", "-", "-"}, {.standardInput = notes});
    EXPECT_EQ(run.status.exitCode, 1) << run.status.describe();
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("[error  ] ofImage: standard input: loadImage(): couldn't load image from standard "
                           "input\n"),
              std::string::npos)
        << run.err;
    // No path under /proc/ may appear in the message as the name of standard input.
    EXPECT_EQ(run.err.find("/proc/"), std::string::npos) << run.err;
}

// A terminal for the renderer's standard output or error: what is written to it is
// read from the other end.
class Terminal {
public:
    // Opens a pseudo-terminal's master; the slave's path is stored only when grantpt and unlockpt
    // succeed, so an empty path means there is no terminal.
    Terminal() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
            name = ptsname(master);
        }
    }
    // The master is closed only here, so the terminal exists as long as the object does.
    ~Terminal() {
        if (master >= 0) {
            close(master);
        }
    }
    // Copying is removed so one master descriptor is never closed twice.
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    // The slave's path, which the shell redirects to.
    const std::string& path() const { return name; }

private:
    int master = -1;
    std::string name;
};

// -o - is refused when standard output is a terminal (exit 2) or was closed (exit
// 1): a PNG is never written to a screen, nor to what took a closed stream's place.
TEST_F(Render, StandardOutputThatIsATerminalOrClosedIsRefused) {
    const Terminal terminal;
    ASSERT_FALSE(terminal.path().empty());
    struct Case {
        std::string name;
        std::string redirection;
        int exitCode;
        std::string err;
    };
    // Two cases with the same command: standard output redirected to the terminal, or closed.
    for (const Case& c :
         {Case{"terminal", "> \"$2\"", 2,
               "tessella-render: standard output is a terminal: -o - writes a PNG there only through a file or a "
               "pipe\n" +
                   usageLine},
          Case{"closed", ">&-", 1,
               "[error  ] tessella-render: standard output is closed: the mosaic has nowhere to go: nothing "
               "rendered\n"}}) {
        // The shell gets the renderer as $0, good.png as $1 and the terminal's path as $2; the
        // case's redirection follows -o - and good.png, and exec keeps it for the renderer.
        xharness::Process process({.argv = {"/bin/sh", "-c", "exec \"$0\" -o - \"$1\" " + c.redirection,
                                            renderExecutable.string(), good, terminal.path()},
                                   .environment = {"DISPLAY="},
                                   .stdoutPath = dir.file("render-out.txt"),
                                   .stderrPath = dir.file("render-err.txt")});
        const RenderRun run = endedRun(dir, process);
        // The terminal case is a usage error (2), with no [error  ] prefix and the usage line
        // after it; the closed case is a run failure (1).
        EXPECT_EQ(run.status.exitCode, c.exitCode) << c.name << ": " << run.status.describe();
        // Only the start of standard error is compared.
        EXPECT_EQ(run.err.substr(0, c.err.size()), c.err) << c.name;
    }
}

// JPEG at the quality asked for; WebP lossy at it instead of lossless.
TEST_F(Render, QualityIsTheJpegsAndMakesWebpLossy) {
    std::filesystem::create_directory(dir.path() / "out");
    // Renders good.png to a file named after the quality asked for ("default" when there is none)
    // and returns its size, or 0 if it was not written.
    const auto sizeAt = [&](const std::string& extension, const std::vector<std::string>& quality) {
        // quality[1] is the number after --quality: {"--quality", "20"} with .jpg gives
        // out/%s-20.jpg, which is written as out/good-20.jpg.
        const std::string output = dir.file("out/%s-" + (quality.empty() ? "default" : quality[1]) + extension);
        std::vector<std::string> arguments = quality;
        arguments.insert(arguments.end(), {"-o", output, good});
        const RenderRun run = render(dir, arguments);
        EXPECT_TRUE(run.status.succeeded()) << extension << ": " << run.err;
        const std::string written = dir.file("out/good-" + (quality.empty() ? "default" : quality[1]) + extension);
        return std::filesystem::exists(written) ? std::filesystem::file_size(written) : 0;
    };
    const auto jpeg90 = sizeAt(".jpg", {}), jpeg20 = sizeAt(".jpg", {"--quality", "20"});
    // Worked example: if the default JPEG were 30000 bytes, quality 20 would have to come in under
    // 20000.
    EXPECT_LT(jpeg20, jpeg90 * 2 / 3) << "quality 20 gives a far smaller JPEG than the default 90";
    // The same size as the default run shows that the default quality is 90.
    EXPECT_EQ(sizeAt(".jpg", {"--quality", "90"}), jpeg90);
    // The PNG is the reference for the pixel checks below; its size is not used.
    sizeAt(".png", {});
    sizeAt(".webp", {});
    sizeAt(".webp", {"--quality", "50"});
    const xharness::Image png = readPng(dir.file("out/good-default.png"));
    // Without --quality, WebP is lossless and matches the PNG pixel for pixel.
    EXPECT_EQ(mismatches(readPng(dir.file("out/good-default.webp")), png), 0);
    // At quality 50 it is lossy, so some pixels differ.
    EXPECT_GT(mismatches(readPng(dir.file("out/good-50.webp")), png), 0) << "lossy WebP";
}

// On a terminal: a progress line, cleared before every other line, and at the end
// a summary in its place.
TEST_F(Render, ProgressLineGivesWayToLinesAndEndsWithASummary) {
    // A pseudo-terminal whose slave becomes the renderer's standard error.
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    const int screen = open(ptsname(terminal), O_RDWR | O_NOCTTY);
    ASSERT_GE(screen, 0);
    const std::string notes = dir.file("notes.txt");
    writeTextFile(notes, "not a picture");
    // One worker over three pictures, the middle one a text file that fails.
    auto process = startRender(dir, {"-j", "1", good, notes, other}, {.stderrDescriptor = screen});
    // The parent closes its slave descriptor, so once the renderer ends, the master's read returns
    // no more data and the loop below stops; left open, the read would wait forever.
    close(screen);
    std::string shown;
    char buffer[4096];
    // Collects everything the renderer wrote, until read gives 0 or an error.
    for (ssize_t got = 0; (got = read(terminal, buffer, sizeof buffer)) > 0;) {
        shown.append(buffer, static_cast<std::size_t>(got));
    }
    close(terminal);
    // The process is reaped only after its output has been read to the end.
    const RenderRun run = endedRun(dir, *process);
    EXPECT_EQ(run.status.exitCode, 1) << run.status.describe();
    // A carriage return followed by the ANSI erase-to-end-of-line sequence; every line written
    // over the progress line starts with it.
    const std::string clear = "\r\033[K";
    // The line is there from the start, however far the worker has gone by then.
    const std::size_t progress = shown.find(clear + "tessella-render: ");
    // The error line is preceded by the clear, so it takes the progress line's place rather than
    // following it.
    const std::size_t error = shown.find(clear + "[error  ] ofImage: loadImage(): couldn't load image from \"");
    EXPECT_NE(error, std::string::npos) << shown;
    // If no progress line was found, npos is not below error, and this check fails.
    EXPECT_LT(progress, error) << shown;
    // The progress line counts the three pictures.
    EXPECT_NE(shown.find(" of 3 pictures", progress), std::string::npos) << shown;
    // The terminal turns each newline into a carriage return and a newline, so the summary ends
    // with \r\n.
    const std::string summary = "tessella-render: 2 written, 1 failed\r\n";
    ASSERT_GE(shown.size(), summary.size());
    // The summary is the last thing written.
    EXPECT_EQ(shown.substr(shown.size() - summary.size()), summary) << shown;
    // It too is preceded by the clear, which removes the last progress line.
    EXPECT_EQ(shown.substr(shown.size() - summary.size() - clear.size(), clear.size()), clear) << shown;
}

// A solid square per block: with another block side and fitting limit, each cell
// shows its block's colour as the window shows the same colours at its own side.
TEST_F(Render, OtherBlockAndFitKeepTheWindowsCells) {
    // Each side x side square is one solid colour, from its cell column c and row r; at c 5 and r
    // 3 it is 210, 170, 165, so no channel passes 255.
    const auto squares = [](int side) {
        return [side](int x, int y) {
            const int c = x / side, r = y / side;
            return std::array<unsigned char, 4>{static_cast<unsigned char>(40 * c + 10),
                                                static_cast<unsigned char>(50 * r + 20),
                                                static_cast<unsigned char>(7 * c * r + 60), 255};
        };
    };
    const std::string small = dir.file("small.png"), large = dir.file("large.png");
    // 101 x 73 with blocks of 16 gives 6 x 4 whole blocks; the spare 5 columns and 9 rows give no
    // cells.
    writePicture(small, 6 * 16 + 5, 4 * 16 + 9, 3, squares(16));
    // The same 6 x 4 cells at the default block of 32.
    writePicture(large, 6 * 32, 4 * 32, 3, squares(32));
    ASSERT_TRUE(render(dir, {large}).status.succeeded());
    const RenderRun run = render(dir, {"--block", "16", small});
    ASSERT_TRUE(run.status.succeeded()) << run.err;
    const xharness::Image window = readPng(dir.file("large-mosaic.png"));
    const xharness::Image own = readPng(dir.file("small-mosaic.png"));
    // 96 x 64, because the partial blocks at the right and bottom are dropped.
    ASSERT_EQ(own.width, 6 * 16);
    ASSERT_EQ(own.height, 4 * 16);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 6; ++c) {
            // Cell centres: 8 into a 16-pixel cell and 16 into a 32-pixel cell.
            EXPECT_EQ(own.at(16 * c + 8, 16 * r + 8), window.at(32 * c + 16, 32 * r + 16)) << "cell " << c << "," << r;
        }
    }
    // Fitted to 100: 100x75, so 3 x 2 blocks of 32.
    const std::string wide = dir.file("wide.png");
    writePicture(wide, 400, 300, 3, ramp);
    // 400 x 300 fitted to 100 is 100 x 75, so 3 blocks of 32 across and 2 down.
    ASSERT_TRUE(render(dir, {"--fit", "100", wide}).status.succeeded());
    const xharness::Image fitted = readPng(dir.file("wide-mosaic.png"));
    EXPECT_EQ(fitted.width, 96);
    EXPECT_EQ(fitted.height, 64);
    // The window's own values, asked for by name, are the window's output.
    ASSERT_TRUE(render(dir, {"-o", "%s-named.png", "--block", "32", "--fit", "1024", large}).status.succeeded());
    // Byte for byte the same as the default run, so --block 32 and --fit 1024 give the same file
    // as no options for this picture.
    EXPECT_TRUE(readFile(dir.file("large-named.png")) == readFile(dir.file("large-mosaic.png")));
}

// The window's grey, through a tile drawn at `alpha` in `colour`; GL rounds each
// blend term on its own.
bool isBlendedIntoGrey(std::array<std::uint8_t, 3> seen, std::array<unsigned char, 4> colour, int alpha) {
    // For each channel, the expected value blends the tile's colour over grey 30 by alpha out of
    // 255.
    for (int i = 0; i < 3; ++i) {
        // Traced for logoColour's red at alpha 127: (200 x 127 + 30 x 128) / 255 = 29240 / 255,
        // about 114.7.
        const float blended = static_cast<float>(colour[i] * alpha + 30 * (255 - alpha)) / 255.0f;
        // The 1.5 margin allows for each blend term being rounded on its own.
        if (std::abs(seen[i] - blended) > 1.5f) {
            return false;
        }
    }
    return true;
}

// Each pixel's colour counts by its alpha and each tile is drawn at its block's mean
// alpha: transparent cells show the grey below, whatever colour they hide.
TEST_F(Render, TransparentPartsShowTheGreyAndEdgesBlendIntoIt) {
    const std::string logo = dir.file("logo.png"), other = dir.file("other.png");
    // Two logos that differ only in the colours hidden under alpha 0.
    writeLogo(logo, 1);
    writeLogo(other, 2);
    // Default names: logo-mosaic.png and other-mosaic.png.
    const RenderRun run = render(dir, {logo, other});
    ASSERT_TRUE(run.status.succeeded()) << run.status.describe() << "\n" << run.err;
    const xharness::Image mosaic = readPng(dir.file("logo-mosaic.png"));
    // 512 wide means 16 cells of 32, none dropped.
    ASSERT_EQ(mosaic.width, 512);
    // Identical mosaics show that the hidden colours contribute nothing.
    EXPECT_EQ(mismatches(mosaic, readPng(dir.file("other-mosaic.png"))), 0);
    const std::array<std::uint8_t, 3> grey{30, 30, 30};
    // y 16 and 48 are the centres of the two cell rows.
    for (const int y : {16, 48}) {
        // Columns 10, 11 and 15 are fully transparent past the backdrop, so they show the grey.
        for (const int column : {10, 11, 15}) {
            EXPECT_EQ(mosaic.at(32 * column + 16, y), grey) << "column " << column;
        }
        // The opaque logo cell shows the logo's colour exactly.
        EXPECT_EQ(mosaic.at(12 * 32 + 16, y), (std::array<std::uint8_t, 3>{200, 40, 90}));
        EXPECT_TRUE(isBlendedIntoGrey(mosaic.at(13 * 32 + 16, y), logoColour, 127)); // mean alpha 127.5
        // Column 14 has alpha 128 throughout.
        EXPECT_TRUE(isBlendedIntoGrey(mosaic.at(14 * 32 + 16, y), halfSeen, 128));
    }
}

TEST_F(Render, OpaqueRgbaGivesTheMosaicOfItsRgbTwin) {
    const std::string rgba = dir.file("rgba.png"), rgb = dir.file("rgb.png");
    // The ramp with alpha forced to 255, so both files hold the same colours.
    const auto opaqueRamp = [](int x, int y) {
        std::array<unsigned char, 4> pixel = ramp(x, y);
        pixel[3] = 255;
        return pixel;
    };
    writePicture(rgba, 200, 150, 4, opaqueRamp);
    // The same pixels, with three channels instead of four.
    writePicture(rgb, 200, 150, 3, opaqueRamp);
    ASSERT_TRUE(render(dir, {rgba, rgb}).status.succeeded());
    // Byte equality of the two mosaics: an opaque alpha channel changes neither the pixels nor the
    // encoded file.
    EXPECT_TRUE(readFile(dir.file("rgba-mosaic.png")) == readFile(dir.file("rgb-mosaic.png")));
}

} // namespace
