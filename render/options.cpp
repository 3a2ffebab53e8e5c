/*
 * Turns tessella-render's arguments into Options, or into the exit status to end with.
 * parseCommandLine walks the options with getopt_long and reads each number through numberWithin.
 * It then takes every remaining argument as a picture and checks, in order, that there is one,
 * that standard input appears at most once, the shape and the output pattern. patternProblem comes
 * last because it needs the pictures counted and the quality read, and it also stores the chosen
 * format in the options. Every refusal goes through usageError and gives 2; help and version print
 * and give 0.
 */
#include "options.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

namespace {

// Printed above the help text and again under every usage error.
const char* const usage = "usage: tessella-render [options] PICTURE...\n";

std::string help() {
    // The defaults shown are those of a default MosaicShape, so the text follows that struct's
    // values.
    const MosaicShape window;
    return "Writes, for each picture, the mosaic that tessella shows when that picture is dropped\n"
           "onto its freshly started window. Needs no display. A picture named - is read from\n"
           "standard input.\n"
           "\n"
           "  -o, --output PATTERN  where to write; %s is the picture's file name without its\n"
           "                        extension (stdin for standard input; default %s-mosaic.png),\n"
           "                        %e that extension without its dot (photo.jpg and photo.png\n"
           "                        as %s-%e.png). A pattern without a folder writes beside each\n"
           "                        picture, one with a folder writes there; an existing file is\n"
           "                        replaced, a picture of the run never. The pattern's own\n"
           "                        extension chooses the format, one of\n"
           "                        " +
           outputExtensions() +
           ".\n"
           "                        -o - writes one picture's PNG to standard output (not to a\n"
           "                        terminal).\n"
           "      --quality N       JPEG quality from 1 to 100 (default " +
           std::to_string(defaultJpegQuality) +
           "); for .webp, lossy WebP at\n"
           "                        that quality instead of lossless\n"
           "  -j, --jobs N          pictures rendered at once, each in a process of its own\n"
           "                        (default: the number of cores)\n"
           "      --block N         the side of a block in pixels (default " +
           std::to_string(window.block) +
           ", as the window)\n"
           "      --fit N           the longer side of a picture is fitted to at most N pixels\n"
           "                        (default " +
           std::to_string(window.fit) +
           ", as the window). Other values than the window's are\n"
           "                        the renderer's own: the window has no such settings. A\n"
           "                        mosaic has at most " +
           std::to_string(MosaicShape::mostCells) + " cells (" + std::to_string(MosaicShape::mostCellsSide) + "x" +
           std::to_string(MosaicShape::mostCellsSide) +
           "): (N / block)\n"
           "                        squared must stay within it.\n"
           "  -q, --quiet           no progress line and no notices or warnings: errors only\n"
           "  -h, --help            this text\n"
           "      --version         the program's version\n"
           "\n"
           "Exit status: 0 when every picture gave a mosaic, 1 when any did not (its reasons are\n"
           "logged and the others are still written), 2 for a wrong command line, outputs that\n"
           "collide or would be written over a picture, or a missing output folder.\n";
}

// Parsed as long long, so a value past int such as 3000000000 is refused by the range check rather
// than cut down. end must reach the text's end, so '12px' is refused. stoll throws on 'abc' or on
// a number past long long, and that throw becomes nullopt too.
std::optional<int> numberWithin(const char* text, int lowest, int highest) {
    try {
        std::size_t end = 0;
        const long long value = std::stoll(text, &end);
        if (end == std::string(text).size() && value >= lowest && value <= highest) {
            return static_cast<int>(value);
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// getopt names a short option by its letter, a long one only by where it stopped.
std::string offendingOption(char** argv) {
    // A non-zero optopt gives '-' and that letter; otherwise the argument getopt just passed,
    // argv[optind - 1], is named as written.
    return optopt != 0 ? std::string("-") + static_cast<char>(optopt) : std::string(argv[optind - 1]);
}

// hardware_concurrency may answer 0 when it cannot tell; the floor of 1 keeps the job count valid.
int cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// Why the pattern cannot name the files of these pictures; empty when it can.
std::string patternProblem(Options& options) {
    // Besides judging, it stores the format into options.format, with any --quality applied.
    const std::string& pattern = options.outputPattern;
    const std::size_t pictures = options.pictures.size();
    if (options.toStandardOutput()) {
        // Standard output takes exactly one picture and always the PNG of standardOutputFormat, so
        // --quality has nothing to act on.
        if (pictures != 1) {
            return "-o - writes one picture to standard output, not " + std::to_string(pictures);
        }
        if (options.quality) {
            return "--quality is for .jpg, .jpeg and .webp outputs: -o - writes a PNG";
        }
        // Refused when isatty says standard output is a terminal; a file or a pipe passes with an
        // empty reason.
        return isatty(STDOUT_FILENO) == 1 ? "standard output is a terminal: -o - writes a PNG there only "
                                            "through a file or a pipe"
                                          : "";
    }
    const std::string quoted = "the output pattern '" + pattern + "'";
    if (pattern.empty()) {
        return "the output pattern is empty";
    }
    // The last component: 'out/' gives an empty name and 'out/.' gives '.', both folders.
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
    if (options.quality) {
        // A quality turns a JPEG's default or a lossless WebP into that quality; for .png, .tif or
        // .bmp atQuality gives nullopt and the pattern is refused.
        const std::optional<OutputFormat> lossy = atQuality(*format, *options.quality);
        if (!lossy) {
            return "--quality is for .jpg, .jpeg and .webp outputs, not " + quoted;
        }
        options.format = *lossy;
    }
    // Only %s is looked for: with two pictures and 'mosaic.png', both would land in one file.
    if (pictures > 1 && pattern.find("%s") == std::string::npos) {
        return quoted + " has no %s: all " + std::to_string(pictures) + " pictures would be written to one file";
    }
    return "";
}

// Why the grid of the largest picture fitted in this shape is more than the
// renderer draws; empty when it is not.
std::string shapeProblem(MosaicShape shape) {
    // With block above fit, fit / block is 0: --block 300 --fit 200 would leave no whole block
    // even along the longer side.
    if (shape.block > shape.fit) {
        return "a block of " + std::to_string(shape.block) + " pixels does not fit in a picture fitted to " +
               std::to_string(shape.fit);
    }
    // Checked on the square bound: --fit 4096 --block 2 gives 2048 a side and 4194304 cells, over
    // 1048576, so it is refused. The memory named is 1048576 * 1024 bytes >> 20 = 1024 MiB.
    if (shape.largestCellCount() > MosaicShape::mostCells) {
        return "--block " + std::to_string(shape.block) + " with --fit " + std::to_string(shape.fit) + " makes up to " +
               std::to_string(shape.largestCellCount()) + " cells; the renderer draws at most " +
               std::to_string(MosaicShape::mostCells) + " (" + std::to_string(MosaicShape::mostCellsSide) + "x" +
               std::to_string(MosaicShape::mostCellsSide) + ", about " +
               std::to_string(MosaicShape::mostCells * MosaicShape::drawingBytesPerCell >> 20) +
               " MiB to draw): a larger block or a smaller fit";
    }
    return "";
}

// Says what is wrong and how to get help; gives the command line's exit status.
int usageError(const std::string& why) {
    // One line with the reason, then the usage line, then the hint to --help, all on standard
    // error.
    std::fprintf(stderr, "tessella-render: %s\n%sTry 'tessella-render --help'.\n", why.c_str(), usage);
    return 2;
}

} // namespace

CommandLine parseCommandLine(int argc, char** argv) {
    // Long-only options get values from 256 up, beyond any char, so getopt_long's return cannot be
    // taken for a short letter.
    enum { versionOption = 256, blockOption, fitOption, qualityOption };
    static const option longOptions[] = {{"output", required_argument, nullptr, 'o'},
                                         {"jobs", required_argument, nullptr, 'j'},
                                         {"block", required_argument, nullptr, blockOption},
                                         {"fit", required_argument, nullptr, fitOption},
                                         {"quality", required_argument, nullptr, qualityOption},
                                         {"quiet", no_argument, nullptr, 'q'},
                                         {"help", no_argument, nullptr, 'h'},
                                         {"version", no_argument, nullptr, versionOption},
                                         {nullptr, 0, nullptr, 0}};
    Options options;
    options.jobs = cores();
    opterr = 0; // the messages below say it our way
    // Restarts getopt at argv[1], whatever scanning came before.
    optind = 1;
    int option = 0;
    // Writes into an int or into the optional quality alike, and answers an empty string on
    // success. --jobs 0 gives "-j wants a whole number from 1 to 2147483647, not '0'".
    const auto number = [&](const char* name, auto& into, int highest = std::numeric_limits<int>::max()) {
        const std::optional<int> value = numberWithin(optarg, 1, highest);
        if (value) {
            into = *value;
            return std::string();
        }
        return std::string(name) + " wants a whole number from 1 to " + std::to_string(highest) + ", not '" + optarg +
               "'";
    };
    // The leading ':' makes getopt_long return ':' for a missing value and '?' for an unknown
    // option, so the two reach different messages.
    while ((option = getopt_long(argc, argv, ":o:j:qh", longOptions, nullptr)) != -1) {
        std::string wrong;
        switch (option) {
        case 'o': options.outputPattern = optarg; break;
        case 'j': wrong = number("-j", options.jobs); break;
        case blockOption: wrong = number("--block", options.shape.block); break;
        case fitOption: wrong = number("--fit", options.shape.fit); break;
        case qualityOption: wrong = number("--quality", options.quality, highestQuality); break;
        case 'q': options.quiet = true; break;
        case 'h':
            std::fputs(usage, stdout);
            std::fputs(help().c_str(), stdout);
            // No run and status 0: the caller ends at once.
            return {std::nullopt, 0};
        case versionOption: std::printf("tessella-render %s\n", TESSELLA_VERSION); return {std::nullopt, 0};
        case ':': wrong = offendingOption(argv) + " needs a value"; break;
        default: wrong = "unknown option " + offendingOption(argv); break;
        }
        if (!wrong.empty()) {
            return {std::nullopt, usageError(wrong)};
        }
    }
    // Whatever getopt_long left from optind on is a picture; GNU getopt permutes argv, so options
    // placed after pictures have already been read.
    options.pictures.assign(argv + optind, argv + argc);
    if (options.pictures.empty()) {
        return {std::nullopt, usageError("no picture given")};
    }
    // Standard input can be consumed only once: 'tessella-render - -' ends here with 2.
    if (std::count(options.pictures.begin(), options.pictures.end(), standardStream) > 1) {
        return {std::nullopt, usageError("standard input (-) can be read once, not as several pictures")};
    }
    // Shape before pattern: a wrong shape is reported even when the pattern is wrong too.
    if (const std::string why = shapeProblem(options.shape); !why.empty()) {
        return {std::nullopt, usageError(why)};
    }
    if (const std::string why = patternProblem(options); !why.empty()) {
        return {std::nullopt, usageError(why)};
    }
    return {options, 0};
}
