// fake_decoder: started by the kit in place of tessella-decode, fresh or forked by its
// own fork server as the helper is; plays the script it is handed as its picture (see
// fake_decoder.h).
#include "fake_decoder.h"

#include "protocol.h"
#include "serving.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

namespace {

using namespace decoder::protocol;

std::vector<unsigned char> readScript() {
    std::vector<unsigned char> bytes;
    unsigned char block[65536];
    ssize_t got = 0;
    while ((got = pread(pictureFd, block, sizeof block, static_cast<off_t>(bytes.size()))) > 0) {
        bytes.insert(bytes.end(), block, block + got);
    }
    return bytes;
}

// Without waiting for the parent: it reads only after the helper is gone, so a reply
// longer than the pipe holds is cut where the pipe is full.
void writeReply(std::span<const unsigned char> reply) {
    fcntl(replyFd, F_SETFL, O_NONBLOCK);
    while (!reply.empty()) {
        const ssize_t written = write(replyFd, reply.data(), reply.size());
        if (written <= 0) {
            return;
        }
        reply = reply.subspan(static_cast<std::size_t>(written));
    }
}

void writePixels(std::span<const unsigned char> pixels, bool shrinkFirst) {
    if (shrinkFirst) {
        [[maybe_unused]] const int refusedWhereSealed = ftruncate(pixelsFd, 0);
    }
    struct stat status {};
    if (fstat(pixelsFd, &status) != 0) {
        return; // a header request: no buffer
    }
    const std::size_t room = std::min(pixels.size(), static_cast<std::size_t>(status.st_size));
    if (pwrite(pixelsFd, pixels.data(), room, 0) != static_cast<ssize_t>(room)) {
        _exit(EXIT_FAILURE);
    }
}

[[noreturn]] void playScript(const decoder::Request&) {
    const std::vector<unsigned char> script = readScript();
    const fake_decoder::Play play = fake_decoder::play(script);
    writeReply(play.reply);
    writePixels(play.pixels, play.ending.shrinksPixels != 0);
    if (play.ending.signal != 0) {
        std::signal(play.ending.signal, SIG_DFL);
        std::raise(play.ending.signal);
    }
    _exit(play.ending.exitStatus);
}

} // namespace

int main(int argc, char** argv) { return decoder::runHelper(argc, argv, playScript); }
