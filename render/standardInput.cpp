/*
 * Copies standard input into an anonymous memfd, up to the helper's limit, seals it and hands back
 * its /proc/self/fd path. The descriptor is not closed on success, so that path stays valid for
 * the rest of the process.
 */
#include "standardInput.h"

#include "../decoder/protocol.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// The helper maps the whole file inside its address-space limit: more is never a picture.
constexpr std::uint64_t largestPicture = std::uint64_t{decoder::protocol::memoryLimitMB} << 20;

bool copyAll(int from, int to, std::string& why) {
    // Reads 64 KiB at a time; the total is checked before each write, so the memfd never grows
    // past largestPicture.
    char buffer[1 << 16];
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t got = read(from, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            why = std::strerror(errno);
            return false;
        }
        if (got == 0) {
            return true;
        }
        total += static_cast<std::uint64_t>(got);
        if (total > largestPicture) {
            why = "it holds more than " + std::to_string(decoder::protocol::memoryLimitMB) + " MiB";
            return false;
        }
        for (ssize_t at = 0; at < got;) {
            const ssize_t put = write(to, buffer + at, static_cast<std::size_t>(got - at));
            if (put < 0 && errno != EINTR) {
                why = std::strerror(errno);
                return false;
            }
            at += put > 0 ? put : 0;
        }
    }
}

} // namespace

std::optional<std::string> standardInputAsFile(std::string& why) {
    // Sealing must be allowed at creation for the F_ADD_SEALS below to work.
    const int memory = memfd_create("standard input", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memory < 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    if (!copyAll(STDIN_FILENO, memory, why)) {
        // Closing it frees what was copied.
        close(memory);
        return std::nullopt;
    }
    // As a file on disk that nobody writes to: what the header check saw stays.
    fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return "/proc/self/fd/" + std::to_string(memory);
}
