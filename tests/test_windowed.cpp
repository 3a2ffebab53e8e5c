// The real program under a private Xvfb, driven by our own X11 client: what the
// window shows, drops that arrive by XDND, and the ways the program ends.
#include "tessella_process.h"

#include "ofImage.h"

#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Grey 30 everywhere but the top-left corner, where the backdrop shows at its own size.
void expectStartScreen(const xharness::Image& shot) {
    ASSERT_EQ(shot.width, 400);
    ASSERT_EQ(shot.height, 400);
    EXPECT_EQ(startScreenMismatches(shot), 0);
}

class Windowed : public testing::Test {
protected:
    std::unique_ptr<xharness::Xvfb> xvfb = xharness::Xvfb::start();
    TempDir dir;
};

TEST_F(Windowed, FreshStartShowsTheBackdropOnGrey) {
    Tessella tessella(*xvfb, dir);
    ASSERT_TRUE(tessella.showsFirstFrame());
    expectStartScreen(tessella.client.grab(tessella.window));
}

// The first look, as soon as the window is mapped, finds it grey, never black.
TEST_F(Windowed, IsGreyFromTheMomentItIsMapped) {
    Tessella tessella(*xvfb, dir);
    ASSERT_NE(tessella.window, 0u);
    const xharness::Image shot = tessella.client.grab(tessella.window);
    EXPECT_EQ(shot.at(shot.width - 1, shot.height - 1), backgroundGrey);
}

TEST_F(Windowed, FindsItsPicturesFromAnyWorkingDirectory) {
    Tessella tessella(*xvfb, dir, bundledExecutable, "/");
    ASSERT_TRUE(tessella.showsFirstFrame());
    expectStartScreen(tessella.client.grab(tessella.window));
}

// Docks match the window to the desktop entry by its class, and show its icon: the
// picture in the data folder beside the executable that runs.
void expectDesktopIdentity(Tessella& tessella, const std::filesystem::path& executable) {
    EXPECT_EQ(tessella.client.windowClass(tessella.window),
              std::make_pair(std::string("tessella"), std::string("tessella")));
    ofImage icon;
    const std::filesystem::path dataFolder = std::filesystem::canonical(executable).parent_path() / "../Resources/data";
    ASSERT_TRUE(icon.loadImage((dataFolder / "tessella.png").string()));
    ASSERT_EQ(icon.getNumChannels(), 4);
    const xharness::RgbaImage shown = tessella.client.windowIcon(tessella.window);
    ASSERT_EQ(shown.width, static_cast<int>(icon.getWidth()));
    ASSERT_EQ(shown.height, static_cast<int>(icon.getHeight()));
    EXPECT_TRUE(std::equal(shown.rgba.begin(), shown.rgba.end(), icon.getPixels()));
}

TEST_F(Windowed, TellsTheDesktopItsClassAndIcon) {
    Tessella tessella(*xvfb, dir);
    ASSERT_TRUE(tessella.showsFirstFrame());
    expectDesktopIdentity(tessella, bundledExecutable);
}

// Installed into a prefix that is then moved, started through the command on PATH
// from another folder: the links are relative and the kit follows them to its data.
TEST_F(Windowed, InstalledCopyRunsAfterItsPrefixMoves) {
    const std::filesystem::path installed = dir.path() / "installed", moved = dir.path() / "moved";
    xharness::Process install(
        {.argv = {TESSELLA_CMAKE, "--install", TESSELLA_BUILD_DIR, "--prefix", installed.string()},
         .stdoutPath = dir.file("install.txt")});
    const auto status = install.waitFor(60s);
    ASSERT_TRUE(status.has_value() && status->succeeded()) << readFile(dir.file("install.txt"));
    std::filesystem::rename(installed, moved);
    const std::filesystem::path command = moved / "bin/tessella";
    ASSERT_TRUE(std::filesystem::is_symlink(command));

    Tessella tessella(*xvfb, dir, command, "/");
    ASSERT_TRUE(tessella.showsFirstFrame());
    expectStartScreen(tessella.client.grab(tessella.window));
    expectDesktopIdentity(tessella, command);
}

TEST_F(Windowed, StartsWithoutItsTilePictureAndSaysSo) {
    const std::filesystem::path contents = dir.path() / "tessella.app/Contents";
    std::filesystem::create_directories(contents / "MacOS");
    std::filesystem::create_directories(contents / "Resources/data");
    std::filesystem::copy_file(bundledExecutable, contents / "MacOS/tessella");
    std::filesystem::copy_file(bundledExecutable.parent_path() / "tessella-decode", contents / "MacOS/tessella-decode");
    std::filesystem::copy_file(dataDir / "norbPlatte.jpg", contents / "Resources/data/norbPlatte.jpg");

    Tessella tessella(*xvfb, dir, contents / "MacOS/tessella");
    ASSERT_TRUE(tessella.showsFirstFrame());
    EXPECT_TRUE(tessella.logged(tessella.stderrPath, loadErrorLine("../Resources/data/norbWhite_4.png")));
    expectStartScreen(tessella.client.grab(tessella.window));
}

TEST_F(Windowed, DropDeliversTheExactPath) {
    const std::filesystem::path folder = dir.path() / "a folder, #2";
    std::filesystem::create_directories(folder);
    const std::string notes = (folder / "notes ç 'q' \"x\" 100%#1 €.txt").string();
    writeTextFile(notes, "not a picture");

    Tessella tessella(*xvfb, dir);
    ASSERT_TRUE(tessella.showsFirstFrame());
    EXPECT_TRUE(tessella.client.drop(tessella.window, {notes}));
    EXPECT_TRUE(tessella.logged(tessella.stderrPath, loadErrorLine(notes)));
}

TEST_F(Windowed, SurvivesADragSourceThatVanishesMidDrop) {
    const std::string notes = dir.file("after.txt");
    writeTextFile(notes, "not a picture");

    Tessella tessella(*xvfb, dir);
    ASSERT_TRUE(tessella.showsFirstFrame());
    tessella.client.dropAndVanish(tessella.window);
    EXPECT_TRUE(tessella.client.drop(tessella.window, {notes}));
    EXPECT_TRUE(tessella.logged(tessella.stderrPath, loadErrorLine(notes)));
    EXPECT_TRUE(tessella.process.running());
}

// What the window should show for a dropped picture, worked out from the picture
// itself: the fitted size (or the size it is shown at, where the screen is smaller),
// and each whole block's mean colour.
struct ExpectedMosaic {
    int columns = 0, rows = 0;
    std::vector<std::array<float, 3>> means; // cell k = column + columns * row

    explicit ExpectedMosaic(const std::string& path, int shownWidth = 0, int shownHeight = 0) {
        ofImage picture;
        picture.loadImage(path);
        const float w = picture.getWidth(), h = picture.getHeight();
        if (shownWidth > 0) {
            picture.resize(shownWidth, shownHeight);
        } else if (w >= h && w > 1024) {
            picture.resize(1024, static_cast<int>(h / w * 1024.0f));
        } else if (h > w && h > 1024) {
            picture.resize(static_cast<int>(w / h * 1024.0f), 1024);
        }
        const int width = static_cast<int>(picture.getWidth());
        const int channels = picture.getNumChannels();
        columns = width / 32;
        rows = static_cast<int>(picture.getHeight()) / 32;
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < columns; ++c) {
                std::array<float, 3> sum{};
                for (int y = 32 * r; y < 32 * r + 32; ++y) {
                    for (int x = 32 * c; x < 32 * c + 32; ++x) {
                        for (int i = 0; i < 3; ++i) {
                            sum[i] += picture.getPixels()[(y * width + x) * channels + i];
                        }
                    }
                }
                means.push_back({sum[0] / 1024.0f, sum[1] / 1024.0f, sum[2] / 1024.0f});
            }
        }
    }

    std::array<std::uint8_t, 3> tile(int k) const {
        return {static_cast<std::uint8_t>(means[k][0]), static_cast<std::uint8_t>(means[k][1]),
                static_cast<std::uint8_t>(means[k][2])};
    }

    // The grid lines of cell k take the green mean at entry N - k, where N is the
    // cell count; entry N holds 0 after the program's first drop.
    int lineGrey(int k) const {
        const int n = columns * rows;
        return k == 0 ? 0 : static_cast<int>(means[n - k][1]);
    }
};

bool showsMosaicSize(Tessella& tessella, const ExpectedMosaic& mosaic) {
    return eventually([&] {
        const auto size = tessella.client.windowSize(tessella.window);
        return size.width == 32 * mosaic.columns && size.height == 32 * mosaic.rows;
    });
}

// A grey line at alpha 30 over a tile pixel; GL rounds each blend term on its own.
bool isBlendedLine(std::array<std::uint8_t, 3> seen, std::array<std::uint8_t, 3> tile, int grey) {
    for (int i = 0; i < 3; ++i) {
        const float blended = grey * 30.0f / 255.0f + tile[i] * 225.0f / 255.0f;
        if (std::abs(seen[i] - blended) > 1.5f) {
            return false;
        }
    }
    return true;
}

// Every tile and both grid lines of every cell as the mosaic has them.
void expectShowsTheMosaic(const xharness::Image& shot, const ExpectedMosaic& mosaic) {
    int wrongTiles = 0, wrongLines = 0;
    for (int r = 0; r < mosaic.rows; ++r) {
        for (int c = 0; c < mosaic.columns; ++c) {
            const int k = c + mosaic.columns * r, x = 32 * c, y = 32 * r;
            wrongTiles += shot.at(x + 16, y + 16) != mosaic.tile(k);
            wrongLines += !isBlendedLine(shot.at(x, y + 16), mosaic.tile(k), mosaic.lineGrey(k));
            wrongLines += !isBlendedLine(shot.at(x + 16, y), mosaic.tile(k), mosaic.lineGrey(k));
            wrongLines += shot.at(x + 1, y + 16) != mosaic.tile(k); // one pixel wide
        }
    }
    EXPECT_EQ(wrongTiles, 0);
    EXPECT_EQ(wrongLines, 0);
}

TEST_F(Windowed, DroppedPictureBecomesAMosaicOfItsBlockMeans) {
    const std::string sample = (dataDir / "sample.jpg").string();
    const ExpectedMosaic mosaic(sample);
    ASSERT_EQ(mosaic.columns, 32);
    ASSERT_EQ(mosaic.rows, 24);

    Tessella tessella(*xvfb, dir);
    ASSERT_TRUE(tessella.showsFirstFrame());
    ASSERT_TRUE(tessella.client.drop(tessella.window, {sample}));
    ASSERT_TRUE(showsMosaicSize(tessella, mosaic));
    xharness::Image shot;
    ASSERT_TRUE(eventually([&] {
        shot = tessella.client.grab(tessella.window);
        return shot.width == 1024 && shot.at(16, 16) == mosaic.tile(0);
    }));
    writePng(shot, dir.file("mosaic.png"));
    expectShowsTheMosaic(shot, mosaic);
}

// On a screen lower than the mosaic, a portrait picture within the 1024 limit is shown
// at the screen's height, so the whole mosaic is seen: 600x900 on 640x480 as 320x480.
TEST(WindowedOnASmallScreen, PictureTallerThanTheScreenIsFittedIntoIt) {
    const auto xvfb = xharness::Xvfb::start(640, 480);
    const TempDir dir;
    const std::string portrait = dir.file("portrait.png");
    writePicture(portrait, 600, 900, 3, [](int x, int y) -> std::array<unsigned char, 4> {
        return {static_cast<unsigned char>(x * 255 / 599), static_cast<unsigned char>(y * 255 / 899),
                static_cast<unsigned char>((x + y) % 256), 255};
    });
    const ExpectedMosaic mosaic(portrait, 320, 480);
    ASSERT_EQ(mosaic.columns, 10);
    ASSERT_EQ(mosaic.rows, 15);

    Tessella tessella(*xvfb, dir);
    ASSERT_TRUE(tessella.showsFirstFrame());
    ASSERT_TRUE(tessella.client.drop(tessella.window, {portrait}));
    xharness::Image shot;
    const bool shown = eventually([&] {
        shot = tessella.client.grab(tessella.window);
        return shot.width == 320 && shot.height == 480 && shot.at(16, 16) == mosaic.tile(0);
    });
    ASSERT_TRUE(shown) << "the window is " << shot.width << "x" << shot.height;
    expectShowsTheMosaic(shot, mosaic);
}

TEST_F(Windowed, DropOfSeveralFilesShowsTheLast) {
    const std::string first = dir.file("first.png"), second = dir.file("second.png"), last = dir.file("last.png");
    writeSolidPicture(first, 64, 64, {200, 0, 0});
    writeSolidPicture(second, 96, 64, {0, 200, 0});
    writeSolidPicture(last, 160, 96, {30, 60, 220});
    const ExpectedMosaic mosaic(last);

    Tessella tessella(*xvfb, dir);
    ASSERT_TRUE(tessella.showsFirstFrame());
    ASSERT_TRUE(tessella.client.drop(tessella.window, {first, second, last}));
    ASSERT_TRUE(showsMosaicSize(tessella, mosaic));
    ASSERT_TRUE(eventually([&] { return tessella.client.grab(tessella.window).at(16, 16) == mosaic.tile(0); }));
    // Frames go on; the earlier pictures never show.
    for (int look = 0; look < 5; ++look) {
        const xharness::Image shot = tessella.client.grab(tessella.window);
        EXPECT_EQ(shot.at(16 + 32 * look, 48), (std::array<std::uint8_t, 3>{30, 60, 220}));
        std::this_thread::sleep_for(20ms);
    }
}

// A file that cannot be opened brings back the start screen, saying under the backdrop
// which file and why, until the next drop.
TEST_F(Windowed, FileThatCannotBeOpenedBringsBackTheStartScreenSayingWhy) {
    const std::string picture = dir.file("picture.png"), notes = dir.file("notes.txt"), tiny = dir.file("tiny.png");
    writeSolidPicture(picture, 128, 96, {10, 200, 10});
    writeTextFile(notes, "not a picture");
    writeSolidPicture(tiny, 20, 20, {10, 200, 10}); // no whole block: the window keeps its size

    Tessella tessella(*xvfb, dir);
    ASSERT_TRUE(tessella.showsFirstFrame());
    EXPECT_EQ(wordPixelsUnderTheBackdrop(tessella.client.grab(tessella.window)), 0);
    ASSERT_TRUE(tessella.client.drop(tessella.window, {picture}));
    ASSERT_TRUE(showsMosaicSize(tessella, ExpectedMosaic(picture)));
    ASSERT_TRUE(tessella.client.drop(tessella.window, {notes}));
    ASSERT_TRUE(tessella.logged(tessella.stderrPath, loadErrorLine(notes)));

    xharness::Image shot;
    EXPECT_TRUE(eventually([&] {
        shot = tessella.client.grab(tessella.window);
        return isLoadFailureScreen(shot);
    })) << "the window is " << shot.width << "x" << shot.height << ", with " << wordPixelsUnderTheBackdrop(shot)
        << " pixels of words";
    writePng(shot, dir.file("failure.png"));

    ASSERT_TRUE(tessella.client.drop(tessella.window, {tiny}));
    EXPECT_TRUE(tessella.showsFirstFrame());
}

class EndsCleanly : public Windowed, public testing::WithParamInterface<Ending> {};

// Ended while it shows a mosaic, so every frame runs the analysis and draws.
TEST_P(EndsCleanly, WithStatusZero) {
    Tessella tessella(*xvfb, dir);
    ASSERT_TRUE(tessella.showsFirstFrame());
    ASSERT_TRUE(tessella.client.drop(tessella.window, {(dataDir / "sample.jpg").string()}));
    ASSERT_TRUE(eventually([&] { return tessella.client.windowSize(tessella.window).width == 1024; }));
    expectEndsWithStatusZero(tessella, GetParam(), 10s);
}

// Whether the process has a handler of its own for the signal, as /proc shows it.
bool catches(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigCgt:")) {
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
        }
    }
    return false;
}

// Checks as fast as it can: the moment matters, not the time.
bool soonCatches(pid_t pid, int signal) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!catches(pid, signal)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

class SignalWhileStarting : public Windowed, public testing::WithParamInterface<int> {};

// The handler comes before the window, so a signal while the window opens ends the
// program as cleanly as a later one.
TEST_P(SignalWhileStarting, EndsWithStatusZero) {
    xharness::Process process({.argv = {bundledExecutable.string()},
                               .environment = programEnvironment(*xvfb),
                               .stdoutPath = dir.file("stdout.txt"),
                               .stderrPath = dir.file("stderr.txt")});
    xharness::Client client(xvfb->display());
    ASSERT_TRUE(soonCatches(process.pid(), GetParam()));
    const bool windowAlreadyOpen = client.findWindowByPid(process.pid(), 0ms) != 0;
    process.sendSignal(GetParam());
    const auto status = process.waitFor(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->succeeded()) << status->describe();
    EXPECT_FALSE(windowAlreadyOpen);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalWhileStarting, testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// A display that takes the connection and never answers it, as one on its own
// abstract socket (where Xlib looks first): the window system's libraries wait for good
// while the window opens, as a GL driver that cannot start its threads does.
class SilentDisplay {
public:
    SilentDisplay() {
        listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        for (int number = 5000 + getpid() % 1000; number < 7000 && name.empty(); ++number) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
            std::copy(path.begin(), path.end(), address.sun_path + 1); // abstract: after a null byte
            const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
            if (bind(listening, reinterpret_cast<const sockaddr*>(&address), length) == 0 && listen(listening, 1) == 0) {
                name = ":" + std::to_string(number);
            }
        }
    }
    SilentDisplay(const SilentDisplay&) = delete;
    SilentDisplay& operator=(const SilentDisplay&) = delete;
    ~SilentDisplay() {
        close(connection);
        close(listening);
    }

    // Whether a client connected within the timeout; it is never answered.
    bool connected(std::chrono::milliseconds timeout) {
        pollfd waiting{listening, POLLIN, 0};
        if (poll(&waiting, 1, static_cast<int>(timeout.count())) != 1) {
            return false;
        }
        connection = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        return connection >= 0;
    }

    std::string name; // as DISPLAY names it; empty when no number was free

private:
    int listening = -1;
    int connection = -1;
};

// A signal while the window opens ends the program even when the window system never
// answers.
TEST(SignalWhileTheWindowOpens, EndsTheProgramThoughTheDisplayNeverAnswers) {
    SilentDisplay display;
    ASSERT_FALSE(display.name.empty());
    TempDir dir;
    xharness::Process process({.argv = {bundledExecutable.string()},
                               .environment = {"DISPLAY=" + display.name, "WAYLAND_DISPLAY="},
                               .stdoutPath = dir.file("stdout.txt"),
                               .stderrPath = dir.file("stderr.txt")});
    ASSERT_TRUE(display.connected(60s));
    process.sendSignal(SIGTERM);
    const auto status = process.waitFor(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->succeeded()) << status->describe();
}

// A console that went away (`tessella | head -1`) leaves the program running: its
// log lines go nowhere.
TEST_F(Windowed, LogToAClosedPipeFailsQuietly) {
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    xharness::Process process({.argv = {bundledExecutable.string()},
                               .environment = programEnvironment(*xvfb),
                               .stdoutPath = dir.file("stdout.txt"),
                               .stderrDescriptor = pipeEnds[1]});
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    const std::string notes = dir.file("notes.txt");
    writeTextFile(notes, "not a picture");
    xharness::Client client(xvfb->display());
    const Window window = client.findWindowByPid(process.pid(), 10s);
    ASSERT_NE(window, 0u);

    EXPECT_TRUE(client.drop(window, {notes})); // its error line goes to the closed pipe
    client.pressKey(window, XK_Escape);
    const auto status = process.waitFor(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->succeeded()) << status->describe();
}

// Started with standard input, output and error closed, the program holds /dev/null
// there before its display connection and GLFW's pipes could take those numbers.
TEST_F(Windowed, StartedWithoutStandardStreamsHoldsDevNullInTheirPlace) {
    xharness::Process process(
        {.argv = {bundledExecutable.string()}, .environment = programEnvironment(*xvfb), .standardStreamsClosed = true});
    xharness::Client client(xvfb->display());
    const Window window = client.findWindowByPid(process.pid(), 10s);
    ASSERT_NE(window, 0u);

    EXPECT_TRUE(standardStreamsAreDevNull(process.pid()));
    client.pressKey(window, XK_Escape);
    const auto status = process.waitFor(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->succeeded()) << status->describe();
}

INSTANTIATE_TEST_SUITE_P(Endings, EndsCleanly, testing::ValuesIn(endings()),
                         [](const auto& info) { return info.param.name; });

} // namespace
