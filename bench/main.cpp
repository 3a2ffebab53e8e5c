// tessella_bench: makes its test pictures, runs the intake, analysis, frame and other
// benchmarks (all, or those named) and prints a table for each.
// Usage: tessella_bench [--benchmark_* flags] [intake] [analysis] [frame] [render] [decoder] [drops]
#include "sections.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <map>

namespace {

using Benchmark = std::function<void(const TestPictures&)>;
using Child = std::function<int(const std::vector<std::string>&)>;

const std::map<std::string, Benchmark> benchmarks{{"intake", benchmarkIntake},
                                                  {"analysis", benchmarkAnalysis},
                                                  {"frame", benchmarkFrame},
                                                  {"render", benchmarkRender},
                                                  {"decoder", benchmarkDecoder},
                                                  {"drops", benchmarkDrops}};
const std::map<std::string, Child> children{{"intake", intakeChild}, {"frame", frameChild}};

// Others may share the machine: the load tells how far to trust the figures.
void printLoad(const std::string& when) {
    std::ifstream loadavg("/proc/loadavg");
    std::string load;
    std::getline(loadavg, load);
    std::cout << "load average " << when << ": " << load << std::endl;
}

// "--child <kind> <arguments...>": one measurement in this fresh process.
int runChild(const std::vector<std::string>& arguments) {
    const auto child = arguments.size() >= 2 ? children.find(arguments[1]) : children.end();
    if (child == children.end()) {
        std::cerr << "tessella_bench: unknown child run\n";
        return 2;
    }
    return child->second({arguments.begin() + 2, arguments.end()});
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        if (!arguments.empty() && arguments.front() == "--child") {
            return runChild(arguments);
        }
        for (const std::string& name : arguments) {
            if (!benchmarks.contains(name)) {
                std::cerr << "tessella_bench: no benchmark named " << name << "\n";
                return 2;
            }
        }
    } catch (const std::exception& error) {
        std::cerr << "tessella_bench: " << error.what() << "\n";
        return 1;
    }
    if (arguments.empty()) {
        arguments = {"intake", "analysis", "frame", "render", "decoder", "drops"};
    }

    printLoad("at start");
    const TestPictures pictures;
    int status = 0;
    for (const std::string& name : arguments) {
        try {
            benchmarks.at(name)(pictures);
        } catch (const std::exception& error) {
            std::cout << "\n" << name << " benchmark could not run: " << error.what() << std::endl;
            status = 1;
        }
    }
    printLoad("at end");
    return status;
}
