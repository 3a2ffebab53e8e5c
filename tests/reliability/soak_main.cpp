// tessella_soak [drops]: runs the program on a private Xvfb, drops files on it
// the given number of times (default 1000), ends it with Escape and prints its
// memory figures. Exit status 0 when it ended cleanly with its memory bounded.
#include "soak.h"
#include "window_checks.h"

#include <charconv>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

namespace {

bool reportBound(const SoakFigures& figures) {
    // Under AddressSanitizer the bound is reported as unchecked and counts as kept, so only the
    // exit status decides.
    if (!residentMemoryIsTheProgramsOwn) {
        std::cout << "memory bound not checked: built with AddressSanitizer\n";
        return true;
    }
    const bool bounded = memoryStayedBounded(figures);
    std::cout << "memory bound (" << soakMarginKilobytes << " kB over the first large picture, " << lateGrowthKilobytes
              << " kB of late growth): " << (bounded ? "kept" : "EXCEEDED") << "\n";
    return bounded;
}

int dropCount(const std::string& text) {
    int drops = 0;
    // from_chars takes no leading space or '+', and the end check refuses trailing text, so "12x"
    // fails. "0" and "-5" parse but are refused by the count check.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), drops);
    if (error != std::errc() || end != text.data() + text.size() || drops <= 0) {
        throw std::invalid_argument("not a number of drops: \"" + text + "\"");
    }
    return drops;
}

} // namespace

int main(int argc, char** argv) {
    try {
        const int drops = argc > 1 ? dropCount(argv[1]) : 1000;
        // Declared before the folder and the program, so it is destroyed after them: Xlib ends a
        // process whose server goes away first.
        const std::unique_ptr<xharness::Xvfb> xvfb = xharness::Xvfb::start();
        const TempDir dir;
        Tessella tessella(*xvfb, dir);
        if (!tessella.showsFirstFrame()) {
            std::cerr << "tessella showed no window\n";
            return EXIT_FAILURE;
        }
        const SoakFigures figures = soak(tessella, dir, drops);
        // An empty status means the program was still running after Escape, and is printed as
        // such.
        const auto status = endWithEscape(tessella);
        std::cout << figures << "exit: " << (status ? status->describe() : "still running") << "\n";
        const bool bounded = reportBound(figures);
        const bool ended = status && status->succeeded();
        // The program's error output is shown only when it did not end with status zero.
        if (!ended) {
            std::cout << "its error output:\n" << readFile(tessella.stderrPath);
        }
        return bounded && ended ? EXIT_SUCCESS : EXIT_FAILURE;
    } catch (const std::exception& failure) {
        std::cerr << "soak failed: " << failure.what() << "\n";
        return EXIT_FAILURE;
    }
}
