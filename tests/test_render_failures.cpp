// tessella-render when writing fails or it is ended: no device, FIFO, link or folder
// at an output name is ever replaced; a full disk leaves the older output as it was
// and nothing half written; a termination ends every worker and leaves no hidden
// file; a worker that is killed is named with its picture.
#include "reliability/corpus.h"
#include "render_run.h"

#include <limits.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

class RenderFailure : public testing::Test {
protected:
    TempDir dir;
    const std::string picture = dir.file("picture.png");
    void SetUp() override { writePicture(picture, 96, 64, 3, ramp); }
};

struct Occupant {
    std::string name;
    std::function<bool(const std::string& path)> make; // false: cannot be made here
    mode_t type;
    std::string reason;
};

void PrintTo(const Occupant& c, std::ostream* out) { *out << c.name; }

class NotARegularFile : public RenderFailure, public testing::WithParamInterface<Occupant> {};

TEST_P(NotARegularFile, IsNeverReplaced) {
    const std::string output = dir.file("picture-mosaic.png");
    if (!GetParam().make(output)) {
        GTEST_SKIP() << "cannot make " << GetParam().name << " here: " << std::strerror(errno);
    }
    const RenderRun run = render(dir, {picture});
    EXPECT_EQ(run.status.exitCode, 1) << run.status.describe();
    EXPECT_EQ(run.err.find("[error  ] tessella-render: \"" + picture + "\": cannot write \"" + output + "\": it is " +
                           GetParam().reason + ", and only a regular file is ever replaced\n"),
              0u)
        << run.err;
    struct stat after {};
    ASSERT_EQ(lstat(output.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & S_IFMT, GetParam().type);
    EXPECT_EQ(hiddenFiles(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Occupants, NotARegularFile,
    testing::Values(
        Occupant{"Device",
                 [](const std::string& p) { return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }, S_IFCHR,
                 "a device"},
        Occupant{"Fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0666) == 0; }, S_IFIFO, "a FIFO"},
        Occupant{"LinkToAnotherFile",
                 [](const std::string& p) {
                     writeTextFile(p + ".txt", "kept");
                     return symlink((p + ".txt").c_str(), p.c_str()) == 0;
                 },
                 S_IFLNK, "a symbolic link"},
        Occupant{"Folder", [](const std::string& p) { return mkdir(p.c_str(), 0755) == 0; }, S_IFDIR, "a folder"}),
    [](const auto& info) { return info.param.name; });

// The older output is kept whole, and the reason is named with the file.
struct Shortage {
    std::string name;
    std::string limit; // a shell line run first, for the output's folder $0
    std::string fill;  // one run after the older output is written
    std::string reason;
};

void PrintTo(const Shortage& c, std::ostream* out) { *out << c.name; }

class WriteFailure : public RenderFailure, public testing::WithParamInterface<Shortage> {};

// The run happens in a shell that prepares the folder and records what is left, so
// a private mount is seen from inside. Skipped where no mount namespace or no
// mount is allowed (exit status 77).
TEST_P(WriteFailure, KeepsTheOlderOutputAndLeavesNothingBehind) {
    std::filesystem::create_directories(dir.path() / "out");
    std::filesystem::create_directories(dir.path() / "seen");
    const std::string large = dir.file("large.jpg");
    std::filesystem::copy_file(dataDir / "sample.jpg", large);
    const std::string script = ": > \"$3/inside\"\n" + GetParam().limit + "\nprintf older > \"$0/large.png\" || exit 78\n" +
                               GetParam().fill + R"(
"$1" -o "$0/%s.png" "$2"
echo $? > "$3/status"
rm -f "$0/filler"
cat "$0/large.png" > "$3/kept"
ls -A "$0" > "$3/listing"
)";
    xharness::Process process({.argv = {"unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script,
                                        dir.file("out"), renderExecutable.string(), large, dir.file("seen")},
                               .environment = {"DISPLAY="},
                               .stdoutPath = dir.file("render-out.txt"),
                               .stderrPath = dir.file("render-err.txt")});
    const RenderRun run = endedRun(dir, process);
    if (!std::filesystem::exists(dir.file("seen/inside")) || run.status.exitCode == 77) {
        GTEST_SKIP() << "no private mount allowed here: " << run.err;
    }
    ASSERT_TRUE(run.status.succeeded()) << run.status.describe() << "\n" << run.err;
    EXPECT_EQ(readFile(dir.file("seen/status")), "1\n");
    EXPECT_EQ(readFile(dir.file("seen/kept")), "older");
    EXPECT_EQ(readFile(dir.file("seen/listing")), "large.png\n");
    EXPECT_NE(run.err.find("[error  ] tessella-render: \"" + large + "\": cannot write \"" + dir.file("out/large.png") +
                           "\": " + GetParam().reason + "\n"),
              std::string::npos)
        << run.err;
}

const std::string smallDisk = "mount -t tmpfs -o size=64k tessella-test \"$0\" || exit 77";

INSTANTIATE_TEST_SUITE_P(Shortages, WriteFailure,
                         testing::Values(
                             // The mosaic's PNG takes about 110 KB.
                             Shortage{"SmallDisk", smallDisk, "", "No space left on device"},
                             Shortage{"FullDisk", smallDisk, "head -c 1M /dev/zero > \"$0/filler\" 2>/dev/null",
                                      "No space left on device"}),
                         [](const auto& info) { return info.param.name; });

// The renderer, and one as on a file system without unnamed files.
const std::vector<std::string> writers{renderExecutable.string(), TESSELLA_RENDER_NAMED_FILES_EXECUTABLE};

// Names of the longest lengths a folder takes: the file written takes no name of
// its own, or a short one. Written fresh, then again over the first file.
TEST_F(RenderFailure, OutputNamesAsLongAsTheFolderTakesAreWritten) {
    for (const std::string& writer : writers) {
        for (const std::size_t length : {std::size_t{248}, std::size_t{NAME_MAX}}) {
            const std::string name = std::string(length - std::string(".png").size(), 'w') + ".png";
            std::filesystem::remove(dir.file(name));
            for (const char* time : {"fresh", "replacing"}) {
                const RenderRun run = render(dir, {"-o", dir.file(name), picture}, {.executable = writer});
                EXPECT_TRUE(run.status.succeeded()) << writer << ", " << length << " bytes, " << time << ": " << run.err;
                EXPECT_GT(readPng(dir.file(name)).width, 0) << writer << ", " << length << " bytes, " << time;
            }
            EXPECT_EQ(hiddenFiles(dir.path()), std::vector<std::string>{}) << writer;
        }
    }
}

// Every name that appears in the output folder while the mosaics are written.
std::vector<std::string> namesMadeDuring(const std::string& folder, const std::function<void()>& run) {
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
        ADD_FAILURE() << "no inotify: " << std::strerror(errno);
        return {};
    }
    run();
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t got = 0; (got = read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            names.push_back(event->name);
            at += sizeof(inotify_event) + event->len;
        }
    }
    close(watch);
    return names;
}

// A new output appears only under its own name, whole: the file is written with
// no name, so a worker killed while writing leaves nothing.
TEST_F(RenderFailure, NewOutputsAppearOnlyUnderTheirNames) {
    std::filesystem::create_directories(dir.path() / "out");
    std::vector<std::string> arguments{"-j", "2", "-o", dir.file("out/%s.bmp")};
    std::vector<std::string> expected;
    for (int k = 0; k < 3; ++k) {
        arguments.push_back(dir.file("large" + std::to_string(k) + ".jpg"));
        writeRippledJpeg(arguments.back(), 3000, 2000, {static_cast<unsigned char>(60 * k), 90, 200});
        expected.push_back("large" + std::to_string(k) + ".bmp");
    }
    std::vector<std::string> made = namesMadeDuring(dir.file("out"), [&] {
        const RenderRun run = render(dir, arguments);
        EXPECT_TRUE(run.status.succeeded()) << run.status.describe() << "\n" << run.err;
    });
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, expected);
}

// Memory that runs out while a picture is drawn is that picture's failure, said
// so; its worker goes on with the next picture. The renderer here is short of
// memory: the large mosaic's frames need allocations it refuses, the small one's
// do not.
TEST_F(RenderFailure, OutOfMemoryIsSaidForThePictureAndTheWorkerGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's own new and delete would meet the stand-in's";
#endif
    const std::string large = dir.file("large.png"), small = dir.file("small.png");
    writePicture(large, 724, 724, 3, ramp);
    writePicture(small, 64, 64, 3, ramp);
    xharness::Process process({.argv = {TESSELLA_RENDER_SHORT_OF_MEMORY_EXECUTABLE, "-q", "-j", "1", "--block", "1",
                                        "--fit", "724", large, small},
                               .environment = {"DISPLAY="},
                               .stdoutPath = dir.file("render-out.txt"),
                               .stderrPath = dir.file("render-err.txt")});
    const RenderRun run = endedRun(dir, process);
    EXPECT_EQ(run.status.exitCode, 1) << run.status.describe() << "\n" << run.err;
    EXPECT_EQ(run.err, "[error  ] tessella-render: \"" + large + "\": out of memory: no mosaic written\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("large-mosaic.png")));
    EXPECT_GT(readPng(dir.file("small-mosaic.png")).width, 0);
}

// Without unnamed files the file is written under a short hidden name, renamed
// into place once whole.
TEST_F(RenderFailure, WithoutUnnamedFilesAHiddenNameIsRenamedIntoPlace) {
    std::filesystem::create_directories(dir.path() / "out");
    const std::vector<std::string> made = namesMadeDuring(dir.file("out"), [&] {
        const RenderRun run = render(dir, {"-o", dir.file("out/%s.png"), picture}, {.executable = writers[1]});
        EXPECT_TRUE(run.status.succeeded()) << run.status.describe() << "\n" << run.err;
    });
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].rfind(".tessella-", 0), 0u) << made[0];
    EXPECT_EQ(made[1], "picture.png");
    EXPECT_EQ(hiddenFiles(dir.path() / "out"), std::vector<std::string>{});
}

std::vector<pid_t> childrenOf(pid_t pid) {
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    for (pid_t child = 0; list >> child;) {
        children.push_back(child);
    }
    return children;
}

std::string commandOf(pid_t pid) {
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    return name;
}

// Ended, or only a zombie left for whoever adopted it.
bool isGone(pid_t pid) {
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
    const std::size_t afterName = stat.rfind(") ");
    return stat.empty() || (afterName != std::string::npos && stat[afterName + 2] == 'Z');
}

// A worker decoding: it holds a picture while its decoder helper runs.
pid_t workerInTheMiddleOfAPicture(pid_t renderer) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const pid_t worker : childrenOf(renderer)) {
            for (const pid_t helper : childrenOf(worker)) {
                if (commandOf(helper) == "tessella-decode") {
                    return worker;
                }
            }
        }
        std::this_thread::sleep_for(1ms);
    }
    return 0;
}

class RenderEnded : public RenderFailure {
protected:
    std::vector<std::string> pictures;
    void SetUp() override {
        std::filesystem::create_directories(dir.path() / "out");
        for (int k = 0; k < 6; ++k) {
            pictures.push_back(dir.file("photo" + std::to_string(k) + ".jpg"));
            writeRippledJpeg(pictures.back(), 3000, 2000, {static_cast<unsigned char>(40 * k), 120, 30});
        }
    }
    std::unique_ptr<xharness::Process> start(const std::string& jobs) {
        std::vector<std::string> arguments{"-j", jobs, "-o", dir.file("out/%s.png")};
        arguments.insert(arguments.end(), pictures.begin(), pictures.end());
        return startRender(dir, arguments);
    }
    // Every file there is whole: no hidden one, and each decodes.
    void expectOnlyWholeFiles() {
        EXPECT_EQ(hiddenFiles(dir.path() / "out"), std::vector<std::string>{});
        for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "out")) {
            EXPECT_GT(readPng(entry.path().string()).width, 0) << entry.path();
        }
    }
};

// Terminated or killed, the renderer takes its workers with it.
TEST_F(RenderEnded, ByASignalItsWorkersEndToo) {
    for (const int signal : {SIGTERM, SIGINT, SIGKILL}) {
        std::filesystem::remove_all(dir.path() / "out");
        std::filesystem::create_directories(dir.path() / "out");
        auto renderer = start("2");
        ASSERT_NE(workerInTheMiddleOfAPicture(renderer->pid()), 0) << "no worker started";
        const std::vector<pid_t> workers = childrenOf(renderer->pid());
        renderer->sendSignal(signal);
        const RenderRun run = endedRun(dir, *renderer);
        EXPECT_EQ(run.status.signal, signal) << run.status.describe() << "\n" << run.err;
        for (const pid_t worker : workers) {
            EXPECT_TRUE(eventually([&] { return isGone(worker); }, 30s)) << "worker " << worker << ", signal " << signal;
        }
        expectOnlyWholeFiles();
        EXPECT_LT(std::distance(std::filesystem::directory_iterator(dir.path() / "out"), {}), 6);
    }
}

// Its picture is named with the signal, and another worker takes the rest.
TEST_F(RenderEnded, AKilledWorkerIsNamedWithItsPicture) {
    auto renderer = start("1");
    const pid_t worker = workerInTheMiddleOfAPicture(renderer->pid());
    ASSERT_NE(worker, 0) << "no worker started";
    ASSERT_EQ(kill(worker, SIGSEGV), 0);
    const RenderRun run = endedRun(dir, *renderer);
    EXPECT_EQ(run.status.exitCode, 1) << run.status.describe() << "\n" << run.err;
#if defined(__SANITIZE_ADDRESS__)
    const std::string how = "\": its worker ended (exit code "; // the sanitizer reports it and exits
#else
    const std::string how = "\": its worker was killed (signal 11, Segmentation fault): no mosaic written\n";
#endif
    const std::size_t at = run.err.find(how);
    ASSERT_NE(at, std::string::npos) << run.err;
    const std::size_t lineStart = run.err.rfind('\n', at) + 1;
    const std::string prefix = "[error  ] tessella-render: \"";
    ASSERT_EQ(run.err.compare(lineStart, prefix.size(), prefix), 0) << run.err;
    const std::string lost = run.err.substr(lineStart + prefix.size(), at - lineStart - prefix.size());
    EXPECT_NE(std::find(pictures.begin(), pictures.end(), lost), pictures.end()) << lost;
    for (const std::string& picture : pictures) {
        const std::string output = dir.file("out/" + std::filesystem::path(picture).stem().string() + ".png");
        EXPECT_EQ(std::filesystem::exists(output), picture != lost) << output;
    }
    expectOnlyWholeFiles();
}

} // namespace
