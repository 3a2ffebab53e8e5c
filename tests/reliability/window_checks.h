// What the running program's window and log show after a drop.
#pragma once

#include "tessella_process.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The mosaic a picture of one colour should become.
struct Mosaic {
    int columns = 0, rows = 0;
    Rgb colour{};
    int tolerance = 0; // per channel, for lossy pictures
};

// Pixels at the centre of a cell, so neither grid lines nor the backdrop's edge count.
constexpr int cellSide = 32;
constexpr int cellCentre = cellSide / 2;

// Whether the window has the grid's size with the top-left cell in the colour now.
bool showsMosaicNow(Tessella& tessella, const Mosaic& mosaic);
// Whether the window takes that size and colour within the timeout.
// A drop of many files takes a helper for each, so it may be given longer.
bool showsMosaic(Tessella& tessella, const Mosaic& mosaic,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Whether the window, at the given size, shows the backdrop on grey and nothing else.
bool showsBackdropOnly(Tessella& tessella, xharness::Client::Size size);
// Whether the window comes back to the start screen, saying under the backdrop that a
// file could not be opened.
bool showsLoadFailure(Tessella& tessella);

// Drops the files and waits for the window to show the mosaic; false if either fails.
bool dropAndShow(Tessella& tessella, const std::vector<std::string>& paths, const Mosaic& mosaic);

// Escape, then the exit status within a generous time (sanitizers check for leaks at exit).
std::optional<xharness::ExitStatus> endWithEscape(Tessella& tessella);
// The same, expecting exit status 0.
void expectEndsCleanly(Tessella& tessella);

// The program's log lines (those in the "[level  ] " form) written to a stream
// from a point on; other text on the streams (e.g. libtiff's) is left out.
class LogSince {
public:
    explicit LogSince(const std::string& streamPath);
    std::vector<std::string> lines() const;

private:
    std::string path;
    std::size_t start;
};

// The program's decoder helpers running now, from /proc: those its fork server
// forked, and those it started fresh.
int helperProcesses(pid_t pid);

// The program's resident memory in kB, from /proc.
long residentKilobytes(pid_t pid);
