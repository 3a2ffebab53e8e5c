/*
 * Times tessella-render against ImageMagick and libvips pixelating the same folder of photos, and
 * prints each comparison in pictures per second. A Folder copies the medium test picture
 * photoCount times and makes out and work subfolders; the command builders turn its photos into
 * argument lists; picturesPerSecond runs a list through runAll repetitions times and divides the
 * photo count by the median wall time. Repeated runs of one tool write the same output names.
 */
#include "sections.h"

#include "measure.h"
#include "report.h"
#include "xharness.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The path comes from the TESSELLA_RENDER_EXECUTABLE definition given at build time.
const std::string renderExecutable = TESSELLA_RENDER_EXECUTABLE;
// Debian's ImageMagick by its full name: whatever else is first in PATH is not it.
const std::string imageMagick = "/usr/bin/convert";
// picturesPerSecond divides by this count, so each tool's commands must cover exactly the folder's
// photos.
constexpr int photoCount = 20;
// Whole runs over the folder; the median is reported.
constexpr int repetitions = 3;
// A tool passes only when the ratio is strictly above it, so ours must be faster than the
// reference.
constexpr double speedRatioTarget = 1.0;

using Command = std::vector<std::string>;

// Runs the commands, at most `jobs` at a time; throws when one fails.
void runAll(const std::vector<Command>& commands, int jobs, const TempDir& logs) {
    // Keeps the command beside its process so a failure can be reported by the program's name, the
    // command's first element.
    struct Running {
        std::unique_ptr<xharness::Process> process;
        const Command* command;
    };
    std::vector<Running> running;
    std::size_t next = 0;
    // Each turn starts commands until `jobs` are running, then polls each running process for 1
    // ms; the loop ends once every command has started and finished.
    while (next < commands.size() || !running.empty()) {
        while (next < commands.size() && static_cast<int>(running.size()) < jobs) {
            const Command& command = commands[next++];
            // Every process writes its standard error to the same stderr.txt in `logs`, which is
            // the text read back on failure.
            running.push_back({std::make_unique<xharness::Process>(
                                   xharness::ProcessOptions{.argv = command, .stderrPath = logs.file("stderr.txt")}),
                               &command});
        }
        for (auto run = running.begin(); run != running.end();) {
            // waitFor gives no status while the process is still running, so that process stays in
            // `running`.
            const std::optional<xharness::ExitStatus> status = run->process->waitFor(1ms);
            if (status && !status->succeeded()) {
                std::ifstream errors(logs.file("stderr.txt"));
                std::stringstream text;
                text << errors.rdbuf();
                throw std::runtime_error(run->command->front() + " failed (" + status->describe() + "): " + text.str());
            }
            // erase returns the next entry, so finished processes are dropped without skipping the
            // one after them.
            run = status ? running.erase(run) : run + 1;
        }
    }
}

struct Folder {
    TempDir dir;
    std::vector<std::string> photos;

    explicit Folder(const TestPictures& pictures) {
        // Both subfolders must exist before any tool writes its out/ or work/ paths.
        std::filesystem::create_directory(dir.path() / "out");
        std::filesystem::create_directory(dir.path() / "work");
        for (int k = 0; k < photoCount; ++k) {
            photos.push_back(dir.file("photo" + std::to_string(k) + ".jpg"));
            std::filesystem::copy_file(pictures.medium, photos.back());
        }
    }
    // oursCommands passes out("%s.png") as a pattern rather than one file name.
    std::string out(const std::string& name) const { return dir.file("out/" + name); }
    std::string work(const std::string& name) const { return dir.file("work/" + name); }
};

std::string stemOf(const std::string& path) { return std::filesystem::path(path).stem().string(); }

// A single command lists every photo; benchmarkRender runs it with one job and lets -j spread the
// photos over the cores.
std::vector<Command> oursCommands(const Folder& folder, int jobs) {
    Command command{renderExecutable, "-j", std::to_string(jobs), "-o", folder.out("%s.png")};
    command.insert(command.end(), folder.photos.begin(), folder.photos.end());
    return {command};
}

// Fitted to 1024, shrunk by the block side, blown up again: the same pixelation.
std::vector<Command> imageMagickCommands(const Folder& folder) {
    std::vector<Command> commands;
    for (const std::string& photo : folder.photos) {
        // 3.125% is 1/32 and 3200% is 32 times, so a 1024-pixel side becomes 32 blocks and then
        // 1024 pixels again, each block 32 pixels wide.
        commands.push_back({imageMagick, photo, "-resize", "1024x1024", "-scale", "3.125%", "-scale", "3200%",
                            folder.out(stemOf(photo) + "-im.png")});
    }
    return commands;
}

// A shrink-on-load thumbnail, shrunk by the block side, zoomed back up.
std::vector<Command> vipsCommands(const Folder& folder) {
    std::vector<Command> commands;
    for (const std::string& photo : folder.photos) {
        const std::string stem = stemOf(photo), thumbnail = folder.work(stem + ".v"),
                          shrunk = folder.work(stem + "-shrunk.v");
        // sh takes "vips" as $0 and the photo, thumbnail, shrunk and output paths as $1 to $4; &&
        // stops at the first failing step, so its exit status reaches runAll.
        commands.push_back({"sh", "-c",
                            "vipsthumbnail \"$1\" --size 1024x1024 -o \"$2\" && vips shrink \"$2\" \"$3\" 32 32 && "
                            "vips zoom \"$3\" \"$4\" 32 32",
                            "vips", photo, thumbnail, shrunk, folder.out(stem + "-vips.png")});
    }
    return commands;
}

double picturesPerSecond(const std::vector<Command>& commands, int jobs, const Folder& folder) {
    std::vector<double> seconds;
    for (int run = 0; run < repetitions; ++run) {
        const auto start = Clock::now();
        runAll(commands, jobs, folder.dir);
        seconds.push_back(millisecondsSince(start) / 1000.0);
    }
    // For example, 20 photos with run times of 3.8, 4.0 and 4.5 s give 20 / 4.0 = 5 pictures per
    // second.
    return photoCount / median(seconds);
}

Row against(const std::string& figure, double ours, double reference) {
    return {figure,
            fixed(ours, 2),
            fixed(reference, 2),
            ratioText(ours / reference),
            "> 1.00x",
            ours / reference > speedRatioTarget};
}

} // namespace

void benchmarkRender(const TestPictures& pictures) {
    const Folder folder(pictures);
    // hardware_concurrency may return 0, so at least one job is used.
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // Every tool gets the cores the same way: one picture per core at a time
    // (ImageMagick and libvips also thread within a picture).
    const double ours = picturesPerSecond(oursCommands(folder, cores), 1, folder);
    const double magick = picturesPerSecond(imageMagickCommands(folder), cores, folder);
    const double vips = picturesPerSecond(vipsCommands(folder), cores, folder);
    printTable("Render: " + std::to_string(photoCount) + " copies of " + stemOf(pictures.medium) +
                   ".jpg to mosaic PNGs, pictures per second (median of " + std::to_string(repetitions) + " runs, " +
                   std::to_string(cores) + " cores)",
               {against("tessella-render vs ImageMagick convert", ours, magick),
                against("tessella-render vs vipsthumbnail + vips shrink/zoom", ours, vips)});
}
