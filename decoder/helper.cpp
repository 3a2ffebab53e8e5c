// tessella-decode: answers one request on one picture, confined (see protocol.h and
// sandbox.h). Started fresh for a request, or forked for it by the fork server, which
// never decodes: either way no picture sees another's state.
#include "decode.h"
#include "heif.h"
#include "protocol.h"
#include "sandbox.h"
#include "serving.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace decoder;
using protocol::failure;

std::string lastDecoderMessage;

// libtiff's error is kept as FreeImage's messages are, instead of going to the
// program's terminal. Its warnings are dropped, and so are its complaints about Exif
// tags it does not know: FreeImage asks about them, over a hundred for a valid file.
void keepLibtiffError(const char* module, const char* format, va_list arguments) {
    std::array<char, 512> text{};
    std::vsnprintf(text.data(), text.size(), format, arguments);
    const std::string message = text.data();
    if (message.find("nknown field") != std::string::npos || message.find("nknown tag") != std::string::npos) {
        return;
    }
    lastDecoderMessage = module ? std::string(module) + ": " + message : message;
}

void keepDecoderMessages() {
    FreeImage_SetOutputMessage([](FREE_IMAGE_FORMAT, const char* message) { lastDecoderMessage = message; });
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(keepLibtiffError);
}

void sendReply(protocol::Reply reply) {
    protocol::setNote(reply, lastDecoderMessage);
    const auto* bytes = reinterpret_cast<const char*>(&reply);
    for (std::size_t sent = 0; sent < sizeof reply;) {
        const ssize_t written = write(protocol::replyFd, bytes + sent, sizeof reply - sent);
        if (written <= 0) {
            _exit(EXIT_FAILURE);
        }
        sent += static_cast<std::size_t>(written);
    }
}

// A file larger than the helper's address space cannot be mapped, let alone decoded.
constexpr std::uint64_t largestFile = std::uint64_t{protocol::memoryLimitMB} << 20;

std::string tooLarge(std::uint64_t size) {
    constexpr std::uint64_t gigabyte = std::uint64_t{1} << 30;
    return "too large to read (" + std::to_string((size + gigabyte - 1) / gigabyte) + " GB)";
}

// The picture's bytes, mapped read-only for the helper's short life; an empty file
// gives none. Null, with why in `failure`, when they cannot be had. A decode reads them
// all, so they are mapped at once rather than by a page fault per few pages; a header
// reads only the start.
std::optional<Bytes> mapPicture(bool readWhole, std::string& failure) {
    struct stat status {};
    if (fstat(protocol::pictureFd, &status) != 0) {
        failure = std::string("cannot read the picture: ") + std::strerror(errno);
        return std::nullopt;
    }
    if (status.st_size <= 0) {
        return Bytes{};
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size > largestFile) {
        failure = tooLarge(size);
        return std::nullopt;
    }
    void* const address =
        mmap(nullptr, size, PROT_READ, MAP_PRIVATE | (readWhole ? MAP_POPULATE : 0), protocol::pictureFd, 0);
    if (address == MAP_FAILED) {
        failure = std::string("cannot map the picture: ") + std::strerror(errno);
        return std::nullopt;
    }
    return Bytes(static_cast<const unsigned char*>(address), size);
}

// All of `bytes` at `offset` of the pixels' memfd; false when a write fails.
bool writeAt(std::span<const unsigned char> bytes, std::size_t offset) {
    while (!bytes.empty()) {
        const ssize_t written = pwrite(protocol::pixelsFd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (written <= 0) {
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
        offset += static_cast<std::size_t>(written);
    }
    return true;
}

// Into the memfd the parent sized: the helper may not grow a file. Written, not mapped:
// the kernel then fills the file's pages without a page fault for each.
protocol::Reply writePixels(FIBITMAP* bitmap) {
    protocol::Reply reply;
    reply.width = FreeImage_GetWidth(bitmap);
    reply.height = FreeImage_GetHeight(bitmap);
    reply.channels = FreeImage_GetBPP(bitmap) / 8;
    const std::size_t rowSize = std::size_t{reply.width} * reply.channels;
    struct stat status {};
    if (fstat(protocol::pixelsFd, &status) != 0 || rowSize * reply.height > static_cast<std::size_t>(status.st_size)) {
        return failure("the pixels do not fit in the space given");
    }
    constexpr std::size_t stagingBytes = std::size_t{64} << 10;
    std::vector<unsigned char> staging(std::max(stagingBytes, rowSize));
    for (unsigned row = 0; row < reply.height;) {
        const unsigned rows = copyRowsRedFirst(bitmap, row, staging);
        if (!writeAt(std::span(staging).first(rows * rowSize), row * rowSize)) {
            return failure(std::string("cannot write the pixels: ") + std::strerror(errno));
        }
        row += rows;
    }
    reply.outcome = protocol::Outcome::done;
    return reply;
}

protocol::Reply decode(Bytes bytes, const Request& arguments) {
    std::string why;
    const Bitmap bitmap = decodePicture(bytes, arguments.name, arguments.width, arguments.height, why);
    return bitmap ? writePixels(bitmap.get()) : failure(why);
}

// An allocation the memory limit refused throws, or leaves ENOMEM behind: malloc sets
// it, and FreeImage gives up without a call that would change it.
template <typename Work>
protocol::Reply answerWithin(Work work) {
    errno = 0;
    try {
        protocol::Reply reply = work();
        if (reply.outcome == protocol::Outcome::failed && errno == ENOMEM) {
            reply.outcome = protocol::Outcome::outOfMemory;
        }
        return reply;
    } catch (const std::bad_alloc&) {
        protocol::Reply reply;
        reply.outcome = protocol::Outcome::outOfMemory;
        return reply;
    }
}

// Formats without a header of their own are decoded whole to learn their size.
protocol::Reply answer(const Request& arguments) {
    std::string why;
    const std::optional<Bytes> mapped = mapPicture(arguments.kind == protocol::decodeRequest, why);
    if (!mapped) {
        return failure(why);
    }
    const Bytes bytes = *mapped;
    if (arguments.kind == protocol::headerRequest) {
        return answerWithin([&] { return readHeader(bytes, arguments.name); });
    }
    if (arguments.kind == protocol::decodeRequest) {
        return answerWithin([&] { return decode(bytes, arguments); });
    }
    return failure("unknown request");
}

// Before any request, so that the fork server does it once for all its children.
void prepareToAnswer() {
    keepDecoderMessages();
    startLibheif();
    // Little CMS dates the profiles it makes (sRGB, the grey we convert to): the C library
    // reads the time zone file on its first date, so it reads it now, while files open.
    tzset();
    prepareConfinement();
}

// The same path for a fresh helper and a server's child.
[[noreturn]] void confineAndAnswer(const Request& request) {
    std::string why;
    if (!confine(why)) {
        sendReply(failure("cannot confine the decoder: " + why));
        _exit(EXIT_FAILURE);
    }
    sendReply(answer(request));
    // Nothing left to release that the kernel does not take back faster.
    _exit(EXIT_SUCCESS);
}

} // namespace

int main(int argc, char** argv) {
    prepareToAnswer();
    return runHelper(argc, argv, confineAndAnswer);
}
