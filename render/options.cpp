#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace {

const char* const usage = "usage: tessella-render [options] PICTURE...\n";

std::string help() {
    const MosaicShape window;
    return "Writes, for each picture, the mosaic that tessella shows when that picture is dropped\n"
           "onto its freshly started window. Needs no display. A picture named - is read from\n"
           "standard input.\n"
           "\n"
           "  -o, --output PATTERN  where to write; %s is the picture's file name without its\n"
           "                        extension (stdin for standard input; default %s-mosaic.png).\n"
           "                        A pattern without a folder writes beside each picture, one\n"
           "                        with a folder writes there; an existing file is replaced.\n"
           "                        The extension chooses the format, one of\n"
           "                        " +
           outputExtensions() +
           ".\n"
           "                        -o - writes one picture's PNG to standard output.\n"
           "  -j, --jobs N          pictures rendered at once, each in a process of its own\n"
           "                        (default: the number of cores)\n"
           "      --block N         the side of a block in pixels (default " +
           std::to_string(window.block) +
           ", as the window)\n"
           "      --fit N           the longer side of a picture is fitted to at most N pixels\n"
           "                        (default " +
           std::to_string(window.fit) +
           ", as the window). Other values than the window's are\n"
           "                        the renderer's own: the window has no such settings.\n"
           "  -q, --quiet           no progress line and no notices or warnings: errors only\n"
           "  -h, --help            this text\n"
           "      --version         the program's version\n"
           "\n"
           "Exit status: 0 when every picture gave a mosaic, 1 when any did not (its reasons are\n"
           "logged and the others are still written), 2 for a wrong command line or a missing\n"
           "output folder.\n";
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

// Why the pattern cannot name the files of these pictures; empty when it can.
std::string patternProblem(Options& options) {
    const std::string& pattern = options.outputPattern;
    const std::size_t pictures = options.pictures.size();
    if (options.toStandardOutput()) {
        return pictures == 1 ? "" : "-o - writes one picture to standard output, not " + std::to_string(pictures);
    }
    const std::string quoted = "the output pattern '" + pattern + "'";
    if (pattern.empty()) {
        return "the output pattern is empty";
    }
    const std::filesystem::path name = std::filesystem::path(pattern).filename();
    if (name.empty() || name == "." || name == "..") {
        return quoted + " names a folder, not a file";
    }
    std::string why;
    const std::optional<OutputFormat> format = outputFormatFor(pattern, why);
    if (!format) {
        return quoted + " names no format: " + why;
    }
    options.format = *format;
    if (pictures > 1 && pattern.find("%s") == std::string::npos) {
        return quoted + " has no %s: all " + std::to_string(pictures) + " pictures would be written to one file";
    }
    return "";
}

// Says what is wrong and how to get help; gives the command line's exit status.
int usageError(const std::string& why) {
    std::fprintf(stderr, "tessella-render: %s\n%sTry 'tessella-render --help'.\n", why.c_str(), usage);
    return 2;
}

} // namespace

CommandLine parseCommandLine(int argc, char** argv) {
    enum { versionOption = 256, blockOption, fitOption };
    static const option longOptions[] = {{"output", required_argument, nullptr, 'o'},
                                         {"jobs", required_argument, nullptr, 'j'},
                                         {"block", required_argument, nullptr, blockOption},
                                         {"fit", required_argument, nullptr, fitOption},
                                         {"quiet", no_argument, nullptr, 'q'},
                                         {"help", no_argument, nullptr, 'h'},
                                         {"version", no_argument, nullptr, versionOption},
                                         {nullptr, 0, nullptr, 0}};
    Options options;
    options.jobs = cores();
    opterr = 0; // the messages below say it our way
    optind = 1;
    int option = 0;
    const auto number = [&](const char* name, int& into) {
        const std::optional<int> value = positiveNumber(optarg);
        if (value) {
            into = *value;
            return std::string();
        }
        return std::string(name) + " wants a number above 0, not '" + optarg + "'";
    };
    while ((option = getopt_long(argc, argv, ":o:j:qh", longOptions, nullptr)) != -1) {
        std::string wrong;
        switch (option) {
        case 'o': options.outputPattern = optarg; break;
        case 'j': wrong = number("-j", options.jobs); break;
        case blockOption: wrong = number("--block", options.shape.block); break;
        case fitOption: wrong = number("--fit", options.shape.fit); break;
        case 'q': options.quiet = true; break;
        case 'h':
            std::fputs(usage, stdout);
            std::fputs(help().c_str(), stdout);
            return {std::nullopt, 0};
        case versionOption: std::printf("tessella-render %s\n", TESSELLA_VERSION); return {std::nullopt, 0};
        case ':': wrong = offendingOption(argv) + " needs a value"; break;
        default: wrong = "unknown option " + offendingOption(argv); break;
        }
        if (!wrong.empty()) {
            return {std::nullopt, usageError(wrong)};
        }
    }
    options.pictures.assign(argv + optind, argv + argc);
    if (options.pictures.empty()) {
        return {std::nullopt, usageError("no picture given")};
    }
    if (std::count(options.pictures.begin(), options.pictures.end(), standardStream) > 1) {
        return {std::nullopt, usageError("standard input (-) can be read once, not as several pictures")};
    }
    if (options.shape.block > options.shape.fit) {
        return {std::nullopt, usageError("a block of " + std::to_string(options.shape.block) +
                                             " pixels does not fit in a picture fitted to " +
                                             std::to_string(options.shape.fit))};
    }
    if (const std::string why = patternProblem(options); !why.empty()) {
        return {std::nullopt, usageError(why)};
    }
    return {options, 0};
}
