// libFuzzer target: the program's own path from a dropped file to block means.
// The first byte picks the file's extension among FreeImage's readable formats, as a
// dropped file's name would (some formats are known by their name alone); the rest
// is the file. A fresh ofApp takes the drop and runs two frames' updates, then the
// mosaic's invariants are checked; a broken one traps.
#include "detail/ofWindow.h"
#include "ofApp.h"

#include <FreeImage.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

void require(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

std::string extensionFor(std::uint8_t selector) {
    const auto format = static_cast<FREE_IMAGE_FORMAT>(selector % FreeImage_GetFIFCount());
    const std::string extensions = FreeImage_GetFIFExtensionList(format);
    return extensions.substr(0, extensions.find(','));
}

// FreeImage reads by name, so a file it is; in $TMPDIR, which scripts/fuzz.sh puts
// on tmpfs and removes with whatever a crash left there.
std::string writeDroppedFile(const std::uint8_t* data, std::size_t size) {
    const std::string name = "dropped-" + std::to_string(getpid()) + "." + extensionFor(data[0]);
    const std::string path = (std::filesystem::temp_directory_path() / name).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    return path;
}

bool withinChannelRange(const MeanBuffer& means) {
    for (const float mean : means) {
        if (!(mean >= 0.0f && mean <= 255.0f)) {
            return false;
        }
    }
    return true;
}

void checkMosaic(const ofApp& app) {
    require(app.sourceImages.size() == 1);
    const ofImage& fitted = app.sourceImages.back();
    const int width = static_cast<int>(fitted.getWidth());
    const int height = static_cast<int>(fitted.getHeight());
    require(width <= fitLimit && height <= fitLimit);
    require(app.meanRed.size() == app.meanGreen.size() && app.meanRed.size() == app.meanBlue.size());
    require(app.meanRed.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    require(app.gridColumns == width / app.blockSize && app.gridRows == height / app.blockSize);
    require(withinChannelRange(app.meanRed) && withinChannelRange(app.meanGreen) && withinChannelRange(app.meanBlue));
    if (app.gridColumns > 0 && app.gridRows > 0) {
        const ofkit::detail::WindowShape shape = ofkit::detail::requestedWindowShape();
        require(shape.width == app.gridColumns * app.blockSize && shape.height == app.gridRows * app.blockSize);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string path = writeDroppedFile(data, size);
    ofApp app;
    app.setup(); // its resource pictures are not there: two error lines, no harm
    app.dragEvent(ofDragInfo{{path}, {}});
    app.update();
    app.update();
    unlink(path.c_str());
    checkMosaic(app);
    return 0;
}
