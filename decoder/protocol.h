// What the kit and its decoder helper, tessella-decode, tell each other. This header
// is all the two share: the kit never links the decoding code, the helper never the kit.
//
// The parent opens the picture and has one helper started per request, fresh:
//   tessella-decode <request> <file name> <width> <height> <parent pid>
// with the descriptors below and `helperEnvironment` for its environment, or forked by a server the
// parent started once (see "The fork server" below), which gives its child the same. <request> is "header" (format
// and claimed size) or "decode" (pixels, rescaled to width x height unless those are 0).
// The file name, without its folder, is for the formats FreeImage knows only by their
// extension. The helper answers with one Reply on its reply pipe and, for a decode,
// writes the pixels (8 bits per channel, red first, rows top to bottom, no padding)
// into the start of the memfd the parent sized. The parent trusts none of it: it
// checks every field before it maps a byte.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace decoder::protocol {

inline constexpr std::string_view executableName = "tessella-decode";
inline constexpr std::string_view headerRequest = "header";
inline constexpr std::string_view decodeRequest = "decode";

// The helper's whole environment, read by the C library as it starts (the helper
// empties it when it confines itself): glibc's allocator asks for huge pages under its
// large blocks, since a decode's bitmaps are fresh memory, paid a page fault per 4 KiB
// page otherwise. Nothing of the program's own environment reaches a helper.
inline constexpr std::string_view helperEnvironment = "GLIBC_TUNABLES=glibc.malloc.hugetlb=1";

// The helper's descriptors; every other one is closed before it reads a byte.
inline constexpr int pictureFd = 3; // the file, opened read-only by the parent
inline constexpr int replyFd = 4;   // write end of a pipe: one Reply
inline constexpr int pixelsFd = 5;  // a memfd the parent sized to the largest answer it accepts
inline constexpr int descriptorCount = 6;

// Larger claimed sizes are refused before anything is allocated for them.
inline constexpr std::uint64_t maxPixels = std::uint64_t{1} << 27;
inline constexpr std::uint32_t maxChannels = 4;

// Why a picture FreeImage gave up on failed, where FreeImage itself says nothing.
inline constexpr std::string_view notDecoded = "FreeImage could not decode it";

// A note that starts so says how a picture's HDR colours were shown: a notice, where the
// others (FreeImage's messages, a colour profile that could not be used) are warnings.
inline constexpr std::string_view hdrNoteStart = "its colours are HDR";
inline bool isNotice(std::string_view note) { return note.starts_with(hdrNoteStart); }

// Why a size is refused, in the same words wherever it is refused.
inline std::string overLimit(std::uint64_t width, std::uint64_t height) {
    return std::to_string(width) + "x" + std::to_string(height) + " pixels is more than the limit of " +
           std::to_string(maxPixels);
}

// The helper's limits. Its address space holds the largest picture we accept in
// FreeImage's widest common layout (2^27 pixels of 16-bit RGBA: 1 GiB), its 8-bit
// conversion (512 MiB), the pixels written out (512 MiB), the mapped file and the
// libraries, with room to spare. A decode that needs more is a bomb.
inline constexpr unsigned memoryLimitMB = 3072;
inline constexpr unsigned cpuLimitSeconds = 10;
// A helper blocked rather than busy (or sharing the processor) is killed by the parent.
inline constexpr unsigned wallLimitSeconds = 20;

inline constexpr std::uint32_t replyMagic = 0x43454454; // "TDEC"
inline constexpr std::uint16_t replyVersion = 2;

enum class Outcome : std::uint32_t {
    done = 1,        // header read, or pixels written
    failed = 2,      // not a picture FreeImage reads, or FreeImage gave up: see message
    outOfMemory = 3, // an allocation was refused by the memory limit
};

struct Reply {
    std::uint32_t magic = replyMagic;
    std::uint16_t version = replyVersion;
    std::uint16_t size = sizeof(Reply);
    Outcome outcome = Outcome::failed;
    std::int32_t format = -1; // FreeImage's FREE_IMAGE_FORMAT, or past those our own (ownFormats.h)
    // Header: the size as shown (an Exif quarter turn applied), 0 where the format cannot
    // tell without decoding; channels as a decode will give them, 0 where unknown.
    // Decode: the pixels written.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 0;
    std::uint32_t messageLength = 0; // bytes of message used, without a terminator
    char message[1000] = {};         // why the request failed
    std::uint32_t noteLength = 0;
    // FreeImage's (or libtiff's) last message on the picture, read or not, or why its
    // colour profile could not be used.
    char note[1000] = {};
};

// The fork server: started once by the parent as
//   tessella-decode server <parent pid>
// with the same environment and one end of a SOCK_SEQPACKET socket pair at serverFd.
// It loads everything a decode needs, says ready, and then for each ServerRequest
// (sent with its descriptors: a status channel, the picture, the reply pipe's write
// end and, for a decode, the pixels' memfd) forks a child that takes the descriptors
// at the numbers above and answers as a fresh helper would. The server reads no
// picture byte itself. On the status channel, a SOCK_SEQPACKET socket of its own,
// the server sends one ChildEnd once it has reaped the child; any message the parent
// sends there has the child killed. The server ends when its socket closes.
inline constexpr std::string_view serverMode = "server";
inline constexpr int serverFd = 3;
inline constexpr std::uint32_t serverMagic = 0x53454454; // "TDES"
inline constexpr std::uint32_t serverReady = serverMagic;

struct ServerRequest {
    std::uint32_t magic = serverMagic;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    char kind[32] = {}; // terminated
    char name[256] = {}; // terminated; a file name is at most 255 bytes
};

// The order of the descriptors sent with a request.
enum RequestDescriptor { statusChannel, requestPicture, requestReply, requestPixels, requestDescriptorCount };

struct ChildEnd {
    std::uint32_t magic = serverMagic;
    std::int32_t forkError = 0;   // errno when no child could be forked; 0 when one ran
    std::int32_t waitStatus = 0;  // as waitpid gives it
    std::uint32_t peakKilobytes = 0; // the child's peak resident memory
};

// Truncated to fit; gives the length used.
template <std::size_t Size>
std::uint32_t copyTruncated(std::string_view text, char (&field)[Size]) {
    const auto length = static_cast<std::uint32_t>(std::min(text.size(), Size));
    std::copy_n(text.data(), length, field);
    return length;
}

inline void setMessage(Reply& reply, std::string_view message) {
    reply.messageLength = copyTruncated(message, reply.message);
}

// A failed reply that says why.
inline Reply failure(std::string_view message) {
    Reply reply;
    setMessage(reply, message);
    return reply;
}

inline void setNote(Reply& reply, std::string_view note) { reply.noteLength = copyTruncated(note, reply.note); }

// The texts of a reply whose lengths were checked.
inline std::string_view messageOf(const Reply& reply) { return {reply.message, reply.messageLength}; }
inline std::string_view noteOf(const Reply& reply) { return {reply.note, reply.noteLength}; }

} // namespace decoder::protocol
