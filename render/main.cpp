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

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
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
    std::string standardInputFile; // the path standard input is read by, if it is read
};

std::string sizeText(PictureSize size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }

// A picture too small for a block gets its reason here, in its file's own size,
// and the size it was fitted to when only the fitting (to a side of 0, say) left
// no block. Any other picture without a mosaic (not decoded, no memory for its
// means) has had its reason said already.
void explainNoMosaic(const RenderApp& app, MosaicShape shape) {
    const PictureSize file = app.fileSize();
    const PictureSize fitted =
        fittedSize(static_cast<float>(file.width), static_cast<float>(file.height), static_cast<float>(shape.fit));
    if (file.width <= 0 || file.height <= 0 || std::min(fitted.width, fitted.height) >= shape.block) {
        return;
    }
    const bool fileHoldsABlock = std::min(file.width, file.height) >= shape.block;
    ofLogError(logModule, "holds no whole " + std::to_string(shape.block) + "x" + std::to_string(shape.block) +
                              " block in its " + sizeText(file) + " pixels" +
                              (fileHoldsABlock ? " fitted to " + sizeText(fitted) : "") + ": no mosaic written");
}

bool renderPicture(ofOffscreenRunner& runner, const Plan& plan, const Job& job) {
    // A fresh app for every picture, as a freshly started window has.
    auto app = std::make_unique<RenderApp>(plan.shape);
    const ofOffscreenPixels pixels = runner.run(*app, ofDragInfo{{job.picture}, {}});
    if (app->gridColumns * app->gridRows == 0) {
        explainNoMosaic(*app, plan.shape);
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

// Where a path leads, links and "." and ".." followed as far as they exist.
std::string resolved(const std::string& path) {
    std::error_code error;
    const std::filesystem::path made = std::filesystem::weakly_canonical(path, error);
    return error ? path : made.string();
}

// Says, with both names, every mosaic that would be written over a picture of the
// run (its own or another's); true when none would. The same file is the same
// device and inode (a second name), or the same resolved path (a picture that is
// not there yet would be read after the mosaic is written there).
bool writesOverNoPicture(const std::vector<Job>& jobs) {
    std::map<std::pair<dev_t, ino_t>, const Job*> pictureByFile;
    std::map<std::string, const Job*> pictureByPath;
    for (const Job& job : jobs) {
        struct stat file {};
        if (stat(job.picture.c_str(), &file) == 0) {
            pictureByFile.emplace(std::pair{file.st_dev, file.st_ino}, &job);
        }
        pictureByPath.emplace(resolved(job.picture), &job);
    }
    bool none = true;
    for (const Job& job : jobs) {
        if (job.output.empty()) {
            continue;
        }
        const Job* picture = nullptr;
        struct stat file {};
        if (stat(job.output.c_str(), &file) == 0) {
            const auto same = pictureByFile.find({file.st_dev, file.st_ino});
            picture = same == pictureByFile.end() ? nullptr : same->second;
        }
        if (const auto same = pictureByPath.find(resolved(job.output)); !picture && same != pictureByPath.end()) {
            picture = same->second;
        }
        if (picture) {
            ofLogError(logModule, "the mosaic of " + job.named + " would be written to " + quoted(job.output) +
                                      ", which is " +
                                      (picture == &job ? "that picture itself" : "the picture " + picture->named) +
                                      ": nothing rendered");
            none = false;
        }
    }
    return none;
}

// Every group of pictures that would be written to one file, named; true when
// there is none.
bool outputsAreApart(const std::map<std::string, std::vector<std::string>>& picturesOf) {
    bool apart = true;
    for (const auto& [output, pictures] : picturesOf) {
        if (pictures.size() > 1) {
            std::string names;
            for (const std::string& picture : pictures) {
                names += (names.empty() ? "" : ", ") + picture;
            }
            ofLogError(logModule, names + " would all be written to " + quoted(output) + ": nothing rendered");
            apart = false;
        }
    }
    return apart;
}

// Exit status 1 when a path cannot be resolved, standard input cannot be read or
// standard output, to be written, was closed; 2 when outputs collide, would be
// written over a picture or a folder to write in is missing (said before any
// picture is rendered); 0 when all is set.
int planJobs(const Options& options, bool standardOutputWasClosed, Plan& plan) {
    if (options.toStandardOutput() && standardOutputWasClosed) {
        ofLogError(logModule, "standard output is closed: the mosaic has nowhere to go: nothing rendered");
        return 1;
    }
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
        std::string stem, extension, folder;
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
            job = {*file, standardInputName, ""};
            plan.standardInputFile = *file;
            stem = "stdin";
            folder = *workingFolder;
        } else {
            const std::optional<std::string> picture = absolute(given);
            if (!picture) {
                return 1;
            }
            job = {*picture, quoted(*picture), ""};
            stem = std::filesystem::path(*picture).stem().string();
            extension = std::filesystem::path(*picture).extension().string();
            folder = std::filesystem::path(*picture).parent_path().string();
        }
        if (!options.toStandardOutput()) {
            job.output =
                std::filesystem::path(outputPathFor({stem, extension}, folder, *pattern)).lexically_normal().string();
            picturesOf[job.output].push_back(job.named);
        }
        plan.jobs.push_back(job);
    }
    if (!outputsAreApart(picturesOf) || !writesOverNoPicture(plan.jobs)) {
        return 2;
    }
    std::set<std::string> folders;
    for (const auto& [output, pictures] : picturesOf) {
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
    const bool standardOutputWasClosed = fcntl(STDOUT_FILENO, F_GETFD) == -1;
    ofOpenClosedStandardStreams();
    const CommandLine commandLine = parseCommandLine(argc, argv);
    if (!commandLine.run) {
        return commandLine.exitStatus;
    }
    const Options& options = *commandLine.run;
    Plan plan;
    if (const int status = planJobs(options, standardOutputWasClosed, plan); status != 0) {
        return status;
    }
    Batch batch{{}, options.jobs, options.quiet, plan.standardInputFile};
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
            bool rendered = false;
            try {
                rendered = renderPicture(*runner, plan, job);
            } catch (const std::bad_alloc&) {
                ofLogError(logModule, "out of memory: no mosaic written");
            }
            ofSetLogSubject("");
            return rendered;
        };
    });
    return allRendered ? 0 : 1;
}
