// tessella-render run from the tests with no display, its output kept in files.
#pragma once

#include "tessella_process.h"

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern const std::filesystem::path renderExecutable;

struct RenderRun {
    xharness::ExitStatus status;
    std::string out, err;
};

struct RenderSetting {
    std::string workingDirectory{}; // empty: the test's
    std::string standardInput{};    // a file to read as standard input; empty: the test's
    int stderrDescriptor = -1;    // instead of the log file (a terminal)
    std::string executable{};     // empty: tessella-render
};

// Started; its standard output and error go to render-out.txt and render-err.txt in logs.
std::unique_ptr<xharness::Process> startRender(const TempDir& logs, const std::vector<std::string>& arguments,
                                               const RenderSetting& setting = {});

// Run to its end (a failure when it takes more than a minute).
RenderRun render(const TempDir& logs, const std::vector<std::string>& arguments, const RenderSetting& setting = {});

// What the run wrote, once it has ended.
RenderRun endedRun(const TempDir& logs, xharness::Process& process);

xharness::Image readPng(const std::string& path);

int mismatches(const xharness::Image& a, const xharness::Image& b);

// Varies across and down, differently in each channel, so every cell and every
// grid line has a colour of its own.
std::array<unsigned char, 4> ramp(int x, int y);

// Names in the folder that start with a dot: files left half written.
std::vector<std::string> hiddenFiles(const std::filesystem::path& folder);
