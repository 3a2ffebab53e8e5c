// tessella-render's command line.
#pragma once

#include "mosaicShape.h"
#include "outputFormat.h"

#include <optional>
#include <string>
#include <vector>

// "-" as the output pattern or as a picture.
inline constexpr const char* standardStream = "-";

struct Options {
    std::string outputPattern = "%s-mosaic.png";
    OutputFormat format;
    std::optional<int> quality; // --quality, when given
    int jobs = 0;
    MosaicShape shape;
    bool quiet = false;
    std::vector<std::string> pictures;

    bool toStandardOutput() const { return outputPattern == standardStream; }
};

// What the command line asks for: a run, or the help or version text printed and
// the exit status to end with.
struct CommandLine {
    std::optional<Options> run;
    int exitStatus = 0;
};

// Prints help, version or the usage error itself; jobs default to the number of cores.
CommandLine parseCommandLine(int argc, char** argv);
