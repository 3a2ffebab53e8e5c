#include "output.h"

#include "../decoder/bitmap.h"
#include "ofLog.h"

#include <FreeImage.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

namespace {

const char* const logModule = "tessella-render";

using decoder::Bitmap;

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

bool failWith(const std::string& output, const std::string& why) {
    ofLogError(logModule, "cannot write " + quoted(output) + ": " + why);
    return false;
}

bool isSameFile(const std::string& a, const std::string& b) {
    struct stat first {
    }, second{};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// FreeImage keeps 24-bit pixels blue first, rows bottom to top.
Bitmap toBitmap(const ofOffscreenPixels& pixels) {
    Bitmap bitmap(FreeImage_Allocate(pixels.width, pixels.height, 24));
    if (!bitmap) {
        return bitmap;
    }
    for (int y = 0; y < pixels.height; ++y) {
        const unsigned char* from = pixels.rgb.data() + 3 * static_cast<std::size_t>(y) * pixels.width;
        BYTE* to = FreeImage_GetScanLine(bitmap.get(), pixels.height - 1 - y);
        for (int x = 0; x < pixels.width; ++x, from += 3, to += 3) {
            to[FI_RGBA_RED] = from[0];
            to[FI_RGBA_GREEN] = from[1];
            to[FI_RGBA_BLUE] = from[2];
        }
    }
    return bitmap;
}

// Files are made as any new file of the user's: read-write under the umask.
mode_t newFileMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

} // namespace

std::string outputPathFor(const std::string& picture, const std::string& pattern) {
    const std::filesystem::path input(picture);
    const std::string stem = input.stem().string();
    std::string name = pattern;
    for (std::size_t at = name.find("%s"); at != std::string::npos; at = name.find("%s", at + stem.size())) {
        name.replace(at, 2, stem);
    }
    if (std::filesystem::path(name).has_parent_path()) {
        return name;
    }
    return (input.parent_path() / name).string();
}

bool writeMosaic(const ofOffscreenPixels& pixels, const std::string& output, const std::string& picture) {
    if (isSameFile(output, picture)) {
        return failWith(output, "it is the picture itself");
    }
    const Bitmap bitmap = toBitmap(pixels);
    if (!bitmap) {
        return failWith(output, "not enough memory");
    }
    const std::filesystem::path target(output);
    // Hidden, beside the output. Appended piece by piece: GCC 12 at -O3 takes
    // "." + name for an overlapping copy (-Wrestrict).
    std::string hiddenName = ".";
    hiddenName += target.filename().string();
    hiddenName += ".XXXXXX";
    std::string temporary = (target.parent_path() / hiddenName).string();
    const int descriptor = mkstemp(temporary.data());
    if (descriptor < 0) {
        return failWith(output, std::strerror(errno));
    }
    const bool written = fchmod(descriptor, newFileMode()) == 0 &&
                         FreeImage_Save(FIF_PNG, bitmap.get(), temporary.c_str(), PNG_DEFAULT) &&
                         std::rename(temporary.c_str(), output.c_str()) == 0;
    const int error = errno;
    close(descriptor);
    if (!written) {
        std::remove(temporary.c_str());
        return failWith(output, std::strerror(error));
    }
    return true;
}
