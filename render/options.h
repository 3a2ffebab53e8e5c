// tessella-render's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct Options {
    std::string outputPattern = "%s-mosaic.png";
    int jobs = 0;
    std::vector<std::string> pictures;
};

// What the command line asks for: a run, or the help or version text printed and
// the exit status to end with.
struct CommandLine {
    std::optional<Options> run;
    int exitStatus = 0;
};

// Prints help, version or the usage error itself; jobs default to the number of cores.
CommandLine parseCommandLine(int argc, char** argv);
