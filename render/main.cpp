// tessella-render: writes, for each picture, a PNG of the mosaic a freshly started
// tessella window shows after that one picture is dropped, byte for byte. The same
// ofApp runs in the kit's offscreen runner: no display is needed.
#include "ofApp.h"
#include "ofOffscreenRunner.h"
#include "options.h"
#include "output.h"
#include "workers.h"

#include <filesystem>
#include <memory>

namespace {

// Only a picture that failed to decode leaves the analysis an empty source, and
// the kit has said why; a small one gets its reason here.
void explainNoMosaic(ofApp& app, const std::string& picture) {
    ofImage& source = app.sourceImages.back();
    if (source.getWidth() > 0) {
        ofLogError("tessella-render", "\"" + picture + "\" holds no whole " + std::to_string(app.blockSize) + "x" +
                                          std::to_string(app.blockSize) + " block in its " +
                                          std::to_string(static_cast<int>(source.getWidth())) + "x" +
                                          std::to_string(static_cast<int>(source.getHeight())) +
                                          " pixels: no mosaic written");
    }
}

bool renderPicture(ofOffscreenRunner& runner, const std::string& picture, const std::string& pattern) {
    // A fresh app for every picture, as a freshly started window has.
    auto app = std::make_unique<ofApp>();
    const ofOffscreenPixels pixels = runner.run(*app, ofDragInfo{{picture}, {}});
    if (app->gridColumns * app->gridRows == 0) {
        explainNoMosaic(*app, picture);
        return false;
    }
    return !pixels.rgb.empty() && writeMosaic(pixels, outputPathFor(picture, pattern), picture);
}

// The runner enters the executable's directory, so every path is made absolute first.
std::string absolute(const std::string& path) { return std::filesystem::absolute(path).lexically_normal().string(); }

} // namespace

int main(int argc, char** argv) {
    ofOpenClosedStandardStreams();
    const CommandLine commandLine = parseCommandLine(argc, argv);
    if (!commandLine.run) {
        return commandLine.exitStatus;
    }
    Options options = *commandLine.run;
    for (std::string& picture : options.pictures) {
        picture = absolute(picture);
    }
    if (std::filesystem::path(options.outputPattern).has_parent_path()) {
        options.outputPattern = absolute(options.outputPattern);
    }
    const bool allRendered = renderAll(options.pictures, options.jobs, [&]() -> RenderOne {
        std::shared_ptr<ofOffscreenRunner> runner = ofOffscreenRunner::create(startWindowWidth, startWindowHeight);
        if (!runner) {
            return {};
        }
        return [runner, &options](const std::string& picture) {
            return renderPicture(*runner, picture, options.outputPattern);
        };
    });
    return allRendered ? 0 : 1;
}
