// tessella-render: writes, for each picture, the mosaic a freshly started tessella
// window shows after that one picture is dropped, pixel for pixel. The same ofApp
// runs in the kit's offscreen runner: no display is needed.
#include "ofLog.h"
#include "ofOffscreenRunner.h"
#include "options.h"
#include "output.h"
#include "renderApp.h"
#include "standardInput.h"
#include "workers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

namespace {

const char* const logModule = "tessella-render";

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

// One picture of the batch: the file read, how lines name it, where it goes.
struct Job {
    std::string picture;
    std::string named;
    std::string output; // empty: standard output
};

struct Plan {
    std::vector<Job> jobs;
    OutputFormat format;
    MosaicShape shape;
    int standardOutput = -1; // where -o - writes, kept apart from the kit's own lines
};

// Only a picture that failed to decode leaves the analysis an empty source, and
// the kit has said why; a small one gets its reason here, in its file's own size.
void explainNoMosaic(const RenderApp& app) {
    const PictureSize file = app.fileSize();
    if (!app.sourceImages.empty() && app.sourceImages.back().getWidth() > 0) {
        ofLogError(logModule, "holds no whole " + std::to_string(app.blockSize) + "x" +
                                  std::to_string(app.blockSize) + " block in its " + std::to_string(file.width) +
                                  "x" + std::to_string(file.height) + " pixels: no mosaic written");
    }
}

bool renderPicture(ofOffscreenRunner& runner, const Plan& plan, const Job& job) {
    // A fresh app for every picture, as a freshly started window has.
    auto app = std::make_unique<RenderApp>(plan.shape);
    const ofOffscreenPixels pixels = runner.run(*app, ofDragInfo{{job.picture}, {}});
    if (app->gridColumns * app->gridRows == 0) {
        explainNoMosaic(*app);
        return false;
    }
    if (pixels.rgb.empty()) {
        return false;
    }
    return job.output.empty() ? writeMosaicTo(pixels, plan.standardOutput)
                              : writeMosaic(pixels, job.output, plan.format, job.picture);
}

// The runner enters the executable's directory, so every path is made absolute first.
std::optional<std::string> absolute(const std::string& path) {
    std::error_code error;
    const std::filesystem::path made = std::filesystem::absolute(path, error);
    if (error) {
        ofLogError(logModule, "cannot tell where " + quoted(path) + " is: the working folder: " + error.message());
        return std::nullopt;
    }
    return made.lexically_normal().string();
}

// Exit status 1 when a path cannot be resolved or standard input cannot be read,
// 2 when outputs collide or a folder to write in is missing (said before any
// picture is rendered); 0 when all is set.
int planJobs(const Options& options, Plan& plan) {
    plan.format = options.format;
    plan.shape = options.shape;
    std::optional<std::string> pattern = options.outputPattern;
    if (!options.toStandardOutput() && std::filesystem::path(*pattern).has_parent_path()) {
        pattern = absolute(*pattern);
    }
    if (!pattern) {
        return 1;
    }
    std::map<std::string, std::vector<std::string>> picturesOf;
    for (const std::string& given : options.pictures) {
        Job job;
        std::string stem, folder;
        if (given == standardStream) {
            std::string why;
            const std::optional<std::string> file = standardInputAsFile(why);
            if (!file) {
                ofLogError(logModule, "cannot read standard input: " + why);
                return 1;
            }
            const std::optional<std::string> workingFolder = absolute(".");
            if (!workingFolder) {
                return 1;
            }
            job = {*file, "standard input", ""};
            stem = "stdin";
            folder = *workingFolder;
        } else {
            const std::optional<std::string> picture = absolute(given);
            if (!picture) {
                return 1;
            }
            job = {*picture, quoted(*picture), ""};
            stem = std::filesystem::path(*picture).stem().string();
            folder = std::filesystem::path(*picture).parent_path().string();
        }
        if (!options.toStandardOutput()) {
            job.output = std::filesystem::path(outputPathFor(stem, folder, *pattern)).lexically_normal().string();
            picturesOf[job.output].push_back(job.named);
        }
        plan.jobs.push_back(job);
    }
    std::set<std::string> folders;
    for (const auto& [output, pictures] : picturesOf) {
        if (pictures.size() > 1) {
            std::string names;
            for (const std::string& picture : pictures) {
                names += (names.empty() ? "" : ", ") + picture;
            }
            ofLogError(logModule, names + " would all be written to " + quoted(output) + ": nothing rendered");
            return 2;
        }
        folders.insert(std::filesystem::path(output).parent_path().string());
    }
    for (const std::string& folder : folders) {
        std::error_code error;
        if (!std::filesystem::is_directory(folder, error)) {
            const bool missing = !error || error == std::errc::no_such_file_or_directory;
            ofLogError(logModule, "the output folder " + quoted(folder) + " " +
                                      (!missing                                ? error.message()
                                       : std::filesystem::exists(folder, error) ? "is not a folder"
                                                                                : "does not exist") +
                                      ": nothing rendered");
            return 2;
        }
    }
    if (options.toStandardOutput()) {
        plan.standardOutput = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    ofOpenClosedStandardStreams();
    const CommandLine commandLine = parseCommandLine(argc, argv);
    if (!commandLine.run) {
        return commandLine.exitStatus;
    }
    const Options& options = *commandLine.run;
    Plan plan;
    if (const int status = planJobs(options, plan); status != 0) {
        return status;
    }
    Batch batch{{}, options.jobs, options.quiet};
    for (const Job& job : plan.jobs) {
        batch.pictures.push_back(job.named);
    }
    const bool allRendered = renderAll(batch, [&]() -> RenderOne {
        std::shared_ptr<ofOffscreenRunner> runner = ofOffscreenRunner::create(startWindowWidth, startWindowHeight);
        if (!runner) {
            return {};
        }
        return [runner, &plan](std::size_t k) {
            const Job& job = plan.jobs[k];
            ofSetLogSubject(job.named);
            const bool rendered = renderPicture(*runner, plan, job);
            ofSetLogSubject("");
            return rendered;
        };
    });
    return allRendered ? 0 : 1;
}
