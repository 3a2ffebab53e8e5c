/*
 * Runs tessella-render as a child process with an empty DISPLAY and collects its exit status and
 * output from files in a logs folder. startRender builds the command line and environment.
 * endedRun waits up to a minute and reads render-out.txt and render-err.txt. render joins the two
 * steps. The remaining helpers read RGB PNGs, count differing pixels, make a test colour ramp and
 * list dot-files left in a folder.
 */
#include "render_run.h"

#include "ofImage.h"

using namespace std::chrono_literals;

const std::filesystem::path renderExecutable = TESSELLA_RENDER_EXECUTABLE;

std::unique_ptr<xharness::Process> startRender(const TempDir& logs, const std::vector<std::string>& arguments,
                                               const RenderSetting& setting) {
    const std::string executable = setting.executable.empty() ? renderExecutable.string() : setting.executable;
    std::vector<std::string> argv{executable};
    if (!setting.standardInput.empty()) {
        // With an input file, the renderer is run through sh, which redirects standard input from
        // the path held in TESSELLA_TEST_INPUT. $0 is the executable and "$@" the arguments
        // appended below, so the path never has to be quoted inside the command. exec makes the
        // shell become the renderer.
        argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$TESSELLA_TEST_INPUT\"", executable};
    }
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return std::make_unique<xharness::Process>(
        xharness::ProcessOptions{.argv = argv,
                                 .environment = {"DISPLAY=", "TESSELLA_TEST_INPUT=" + setting.standardInput},
                                 .workingDirectory = setting.workingDirectory,
                                 .stdoutPath = logs.file("render-out.txt"),
                                 .stderrPath = setting.stderrDescriptor < 0 ? logs.file("render-err.txt") : "",
                                 .stderrDescriptor = setting.stderrDescriptor});
}

RenderRun endedRun(const TempDir& logs, xharness::Process& process) {
    const std::optional<xharness::ExitStatus> status = process.waitFor(60s);
    // On timeout, the failure is recorded and a value-initialised RenderRun is returned.
    if (!status) {
        ADD_FAILURE() << "tessella-render did not end";
        return {};
    }
    return {*status, readFile(logs.file("render-out.txt")), readFile(logs.file("render-err.txt"))};
}

RenderRun render(const TempDir& logs, const std::vector<std::string>& arguments, const RenderSetting& setting) {
    return endedRun(logs, *startRender(logs, arguments, setting));
}

xharness::Image readPng(const std::string& path) {
    ofImage png;
    xharness::Image image;
    // Only 3-channel pictures are accepted; RGBA or grey ones give an empty image. Exactly width
    // times height times 3 bytes are copied.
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
    // Pictures of different sizes return the sum of both areas: 2x2 against 3x1 gives 4+3=7. This
    // is nonzero whenever either picture has pixels.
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

// Each value wraps modulo 256 on the cast. For example, ramp(2,3) gives {13, 49, 6, 250}, and
// x=60, y=0 gives 300 in the first channel, which becomes 44.
std::array<unsigned char, 4> ramp(int x, int y) {
    return {static_cast<unsigned char>(x * 5 + y), static_cast<unsigned char>(y * 3 + 40),
            static_cast<unsigned char>((x * y) % 251), static_cast<unsigned char>(255 - (x + y) % 128)};
}

std::vector<std::string> hiddenFiles(const std::filesystem::path& folder) {
    std::vector<std::string> hidden;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().front() == '.') {
            hidden.push_back(entry.path().filename().string());
        }
    }
    return hidden;
}
