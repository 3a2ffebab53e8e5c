// A program that keeps a probe blocked reading through the decoder's fork server,
// prints the process numbers of the server and of the probe it forked, and waits
// to be killed: the test that kills it sees whether both end with it.
#include "detail/ofDecoderClient.h"
#include "fixtures.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    int blocked[2];
    if (argc != 2 || pipe(blocked) != 0) {
        return EXIT_FAILURE;
    }
    ofkit::detail::setDecoderExecutable(argv[1]);
    const ofkit::detail::DecoderCall call({"read", blocked[0], "probe.png"});
    // The server forks the probe as soon as it reads the request.
    std::vector<std::string> servers, probes;
    while ((servers = childProcesses(std::to_string(getpid()))).size() != 1 ||
           (probes = childProcesses(servers.front())).size() != 1) {
        usleep(1000);
    }
    std::printf("%s %s\n", servers.front().c_str(), probes.front().c_str());
    std::fflush(stdout);
    for (;;) {
        pause();
    }
}
