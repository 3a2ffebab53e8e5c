/*
 * Reads timings, memory and CPU figures from the clock and from Linux /proc files, and runs this
 * executable again as a child process. statusKiB scans /proc/self/status for one named line;
 * residentMiB and peakResidentMiB divide its kB figures by 1024. resetPeakResident writes to
 * clear_refs so that a later peak reading starts from the size at that moment. runSelf starts
 * /proc/self/exe with extra arguments, sends its stdout to a file in a temporary folder, and
 * returns that file's text once the child has ended successfully.
 */
#include "measure.h"

#include "fixtures.h"
#include "xharness.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

const std::string programExecutable = TESSELLA_EXECUTABLE;

namespace {

constexpr double kibPerMiB = 1024.0;

// A "Name:  value kB" line of /proc/self/status.
double statusKiB(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(name + ":")) {
            // std::stod skips the spaces after the colon and stops at " kB", so "VmRSS:   51200
            // kB" gives 51200.
            return std::stod(line.substr(name.size() + 1));
        }
    }
    throw std::runtime_error("no " + name + " in /proc/self/status");
}

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

double milliseconds(Clock::duration span) { return std::chrono::duration<double, std::milli>(span).count(); }

double millisecondsSince(Clock::time_point start) { return milliseconds(Clock::now() - start); }

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        throw std::invalid_argument("no values");
    }
    std::sort(values.begin(), values.end());
    // Rounds to the nearest rank: with 5 sorted values, fraction 0.9 gives 0.9*4+0.5 = 4.1, which
    // is index 4, the largest value, and fraction 0.5 gives index 2, the middle one. The fraction
    // must lie in 0..1 for the index to stay inside the vector.
    const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[rank];
}

double residentMiB() { return statusKiB("VmRSS") / kibPerMiB; }
double peakResidentMiB() { return statusKiB("VmHWM") / kibPerMiB; }

bool resetPeakResident() {
    std::ofstream clearRefs("/proc/self/clear_refs");
    // Writing "5" to clear_refs makes the kernel reset VmHWM to the current resident size.
    clearRefs << "5";
    clearRefs.flush();
    // The state is checked after the flush because the kernel accepts or refuses the write only
    // when the buffered "5" actually reaches the file.
    return clearRefs.good();
}

double cpuSeconds(pid_t pid) {
    const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may hold spaces; the fields after it are plain.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    const std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
    constexpr std::size_t utime = 11, stime = 12; // fields 14 and 15, counted from the state
    if (values.size() <= stime) {
        throw std::runtime_error("cannot read the CPU time of process " + std::to_string(pid));
    }
    // utime and stime are counted in clock ticks. For example, 250 + 50 ticks at 100 ticks per
    // second is 3.0 seconds.
    return static_cast<double>(std::stoull(values[utime]) + std::stoull(values[stime])) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string runSelf(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                    std::chrono::seconds timeout) {
    const TempDir output;
    // The path is resolved through /proc/self/exe, so the child is this same binary even after
    // enterProgramBundle has changed the working directory.
    std::vector<std::string> argv{std::filesystem::read_symlink("/proc/self/exe").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    xharness::Process child({.argv = argv, .environment = environment, .stdoutPath = output.file("stdout")});
    const auto status = child.waitFor(timeout);
    // A timeout leaves status empty. Both a timeout and an unsuccessful exit throw, so output from
    // a failed run is not returned.
    if (!status || !status->succeeded()) {
        throw std::runtime_error("child run failed (" + (status ? status->describe() : "timed out") + ")");
    }
    return readAll(output.file("stdout"));
}

void enterProgramBundle() { std::filesystem::current_path(std::filesystem::path(programExecutable).parent_path()); }
