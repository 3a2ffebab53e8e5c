#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

namespace {

const char* const usage = "usage: tessella-render [options] PICTURE...\n";

const char* const help = "Writes, for each picture, a PNG of the mosaic that tessella shows when that picture is\n"
                         "dropped onto its freshly started window. Needs no display.\n"
                         "\n"
                         "  -o, --output PATTERN  where to write; %s is the picture's file name without its\n"
                         "                        extension (default %s-mosaic.png). A pattern without a folder\n"
                         "                        writes beside each picture, one with a folder writes there.\n"
                         "  -j, --jobs N          pictures rendered at once, each in a process of its own\n"
                         "                        (default: the number of cores)\n"
                         "  -h, --help            this text\n"
                         "      --version         the program's version\n"
                         "\n"
                         "Exit status: 0 when every picture gave a mosaic, 1 when any did not (its reasons are\n"
                         "logged and the others are still written), 2 for a wrong command line.\n";

CommandLine usageError(const std::string& why) {
    std::fprintf(stderr, "tessella-render: %s\n%sTry 'tessella-render --help'.\n", why.c_str(), usage);
    return {std::nullopt, 2};
}

std::optional<int> positiveNumber(const char* text) {
    try {
        std::size_t end = 0;
        const int value = std::stoi(text, &end);
        if (end == std::string(text).size() && value > 0) {
            return value;
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// getopt names a short option by its letter, a long one only by where it stopped.
std::string offendingOption(char** argv) {
    return optopt != 0 ? std::string("-") + static_cast<char>(optopt) : std::string(argv[optind - 1]);
}

int cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

} // namespace

CommandLine parseCommandLine(int argc, char** argv) {
    enum { versionOption = 256 };
    static const option longOptions[] = {{"output", required_argument, nullptr, 'o'},
                                         {"jobs", required_argument, nullptr, 'j'},
                                         {"help", no_argument, nullptr, 'h'},
                                         {"version", no_argument, nullptr, versionOption},
                                         {nullptr, 0, nullptr, 0}};
    Options options;
    options.jobs = cores();
    opterr = 0; // the messages below say it our way
    optind = 1;
    int option = 0;
    while ((option = getopt_long(argc, argv, ":o:j:h", longOptions, nullptr)) != -1) {
        switch (option) {
        case 'o': options.outputPattern = optarg; break;
        case 'j': {
            const std::optional<int> jobs = positiveNumber(optarg);
            if (!jobs) {
                return usageError("-j wants a number of jobs above 0, not '" + std::string(optarg) + "'");
            }
            options.jobs = *jobs;
            break;
        }
        case 'h':
            std::fputs(usage, stdout);
            std::fputs(help, stdout);
            return {std::nullopt, 0};
        case versionOption: std::printf("tessella-render %s\n", TESSELLA_VERSION); return {std::nullopt, 0};
        case ':': return usageError(offendingOption(argv) + " needs a value");
        default: return usageError("unknown option " + offendingOption(argv));
        }
    }
    options.pictures.assign(argv + optind, argv + argc);
    if (options.pictures.empty()) {
        return usageError("no picture given");
    }
    return {options, 0};
}
