// What the benchmarks read off processes: run times, resident memory, CPU time,
// and fresh child processes of this same executable.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration span);
double millisecondsSince(Clock::time_point start);

double median(std::vector<double> values);
// The value below which the given fraction of the values lie (nearest rank).
double percentile(std::vector<double> values, double fraction);

// This process's resident memory now, and its peak since start or the last reset.
double residentMiB();
double peakResidentMiB();
// Starts the peak over from the current size; false where the kernel does not allow it.
bool resetPeakResident();

// User plus system CPU time of a process and all its threads so far.
double cpuSeconds(pid_t pid);

// Runs this executable again with the arguments and returns what it printed;
// throws when it does not end well within the timeout.
std::string runSelf(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {},
                    std::chrono::seconds timeout = std::chrono::seconds(120));

// The program's bundle folder, where it finds its resource pictures; a headless
// ofApp is set up from there as the program itself would be.
extern const std::string programExecutable;
void enterProgramBundle();
