/*
 * Names each mosaic's file from the output pattern and writes the mosaic there or to standard
 * output. writeMosaic refuses an output that is the picture itself or anything but a regular file.
 * It encodes the whole image in FreeImage memory before touching the disk, then writes it through
 * a HiddenFile that takes the output's name only once complete. writeMosaicTo encodes a PNG the
 * same way and writes it to a descriptor. Every failure is logged by failWith, naming the target,
 * and answered with false.
 */
#include "output.h"

#include "../decoder/bitmap.h"
#include "hiddenFile.h"
#include "ofLog.h"

#include <FreeImage.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

namespace {

const char* const logModule = "tessella-render";
const char* const toStandardOutput = "to standard output";

using decoder::Bitmap;

// Closes the memory stream on every path out of encode and writeMosaic; Encoded's data points into
// it, so the two live and die together.
struct MemoryCloser {
    void operator()(FIMEMORY* memory) const { FreeImage_CloseMemory(memory); }
};
using Memory = std::unique_ptr<FIMEMORY, MemoryCloser>;

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

// The target as the line names it: a quoted path, or "to standard output".
bool failWith(const std::string& target, const std::string& why) {
    ofLogError(logModule, "cannot write " + target + ": " + why);
    return false;
}

// Compares device and inode, so the picture is found even under another path or a hard link; false
// when either path cannot be stat'ed, as for an output not yet written.
bool isSameFile(const std::string& a, const std::string& b) {
    struct stat first {
    }, second{};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Why what sits at the path must not be replaced; empty when nothing or a regular
// file does. The link itself is looked at, not what it points to.
std::string notReplaceable(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        // Nothing there (ENOENT) may be written freely; any other failure of lstat becomes the
        // reason itself.
        return errno == ENOENT ? "" : std::strerror(errno);
    }
    const mode_t type = status.st_mode & S_IFMT;
    const char* what = type == S_IFREG   ? nullptr
                       : type == S_IFLNK ? "a symbolic link"
                       : type == S_IFDIR ? "a folder"
                       : type == S_IFIFO ? "a FIFO"
                       : type == S_IFSOCK ? "a socket"
                       : type == S_IFCHR || type == S_IFBLK ? "a device"
                                                            : "not a regular file";
    return what ? std::string("it is ") + what + ", and only a regular file is ever replaced" : "";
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

// The file's bytes, encoded whole in memory: FreeImage's file writers do not all
// report a failed write.
struct Encoded {
    Memory memory;
    BYTE* data = nullptr;
    DWORD size = 0;
};

std::optional<Encoded> encode(const ofOffscreenPixels& pixels, OutputFormat format) {
    const Bitmap bitmap = toBitmap(pixels);
    Encoded encoded{Memory(FreeImage_OpenMemory()), nullptr, 0};
    // A failed allocation, save or acquire, or an empty result, all come back as nullopt.
    if (!bitmap || !encoded.memory ||
        !FreeImage_SaveToMemory(format.format, bitmap.get(), encoded.memory.get(), format.flags) ||
        !FreeImage_AcquireMemory(encoded.memory.get(), &encoded.data, &encoded.size) || encoded.size == 0) {
        return std::nullopt;
    }
    return encoded;
}

// Every byte, each write checked; false with errno set.
bool writeAll(int descriptor, const BYTE* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(descriptor, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A write of 0 bytes would loop for ever, so it is reported as EIO, giving strerror
        // something to say.
        if (written <= 0) {
            errno = written == 0 ? EIO : errno;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace

std::string outputPathFor(const PictureName& picture, const std::string& folder, const std::string& pattern) {
    // The stored extension keeps its dot: '.jpg' becomes 'jpg' for %e.
    const std::string extension = picture.extension.empty() ? "" : picture.extension.substr(1);
    std::string name;
    for (std::size_t at = 0; at < pattern.size(); ++at) {
        const char next = at + 1 < pattern.size() ? pattern[at + 1] : '\0';
        // Only %s and %e are replaced; any other %, a trailing one included, is copied as it
        // stands. '%s-%e.png' with photo.jpg gives 'photo-jpg.png'.
        if (pattern[at] == '%' && (next == 's' || next == 'e')) {
            name += next == 's' ? picture.stem : extension;
            ++at;
        } else {
            name += pattern[at];
        }
    }
    // 'out/%s.png' is kept as it is, relative to the working folder; 'x.png' goes into the folder
    // given.
    if (std::filesystem::path(name).has_parent_path()) {
        return name;
    }
    return (std::filesystem::path(folder) / name).string();
}

bool writeMosaic(const ofOffscreenPixels& pixels, const std::string& output, OutputFormat format,
                 const std::string& picture) {
    if (isSameFile(output, picture)) {
        return failWith(quoted(output), "it is the picture itself");
    }
    if (const std::string why = notReplaceable(output); !why.empty()) {
        return failWith(quoted(output), why);
    }
    // Encoding comes before any file is made, so a failed encoding leaves the folder as it was.
    const std::optional<Encoded> encoded = encode(pixels, format);
    if (!encoded) {
        return failWith(quoted(output), "FreeImage could not encode the mosaic");
    }
    HiddenFile hidden(output);
    if (hidden.descriptor() < 0 || !writeAll(hidden.descriptor(), encoded->data, encoded->size) ||
        !hidden.complete(output)) {
        return failWith(quoted(output), std::strerror(errno));
    }
    return true;
}

bool writeMosaicTo(const ofOffscreenPixels& pixels, int descriptor) {
    // Always PNG, whatever the pattern, since -o - is the whole pattern.
    const std::optional<Encoded> encoded = encode(pixels, standardOutputFormat);
    if (!encoded) {
        return failWith(toStandardOutput, "FreeImage could not encode the mosaic");
    }
    if (!writeAll(descriptor, encoded->data, encoded->size)) {
        return failWith(toStandardOutput, std::strerror(errno));
    }
    return true;
}
