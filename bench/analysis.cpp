/*
 * Compares the cost of one frame's update of the program's app with the cost of plainly reading
 * the same source pixels once, using Google Benchmark, for a 1024x1024 PNG and a 3000x2000 JPEG.
 * For each picture, fitted builds an app, drops the picture on it and runs one update.
 * registerPair then registers two timed benchmarks that share that app. MedianReporter records
 * each benchmark's median CPU time under its registered name. benchmarkAnalysis looks those
 * medians up by the same names and prints a ratio row, checked against a target, and a throughput
 * row.
 */
#include "sections.h"

#include "measure.h"
#include "ofApp.h"
#include "report.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <unistd.h>

namespace {

// A row is met when update's median divided by the plain read's median is at most 1.5; for
// example, 1200 ns against 900 ns gives 1.33, which is met.
constexpr double floorRatioTarget = 1.5;
// Repetitions give a median, which a busy neighbour moves less than a mean.
constexpr int repetitions = 5;

// The memory floor: every byte of the buffer read once, eight at a time, so the
// loop is bound by memory rather than arithmetic.
std::uint64_t sumOfWords(const unsigned char* bytes, std::size_t count) {
    std::uint64_t sum = 0;
    std::size_t k = 0;
    // Whole 8-byte words come first, and memcpy reads each one without needing the buffer aligned;
    // for 13 bytes, one word covers 0..7, and the tail loop then adds bytes 8..12 one at a time.
    for (; k + sizeof sum <= count; k += sizeof sum) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + k, sizeof word);
        sum += word;
    }
    for (; k < count; ++k) {
        sum += bytes[k];
    }
    return sum;
}

// Keeps Google Benchmark's own lines and the median CPU time of each benchmark: on a
// shared machine, time spent waiting for the core is not the frame's.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    // The output is coloured only when stdout is a terminal, so piped output carries no colour
    // codes.
    MedianReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        // The base class prints the usual lines first; because benchmarks report aggregates only,
        // the runs are the aggregates, and only the median is kept, keyed by the name given at
        // registration.
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.aggregate_name == "median") {
                nanoseconds[run.run_name.function_name] = run.GetAdjustedCPUTime();
            }
        }
    }

    std::map<std::string, double> nanoseconds;
};

// The program after a drop and the first frame's update, which fitted the picture.
struct FittedSource {
    std::string label;
    std::unique_ptr<ofApp> app;
    std::size_t bytes = 0;
};

// The order is needed: setup, then the drop, then update, which does the fitting; bytes is width
// times height times channels, so a 3000x2000 three-channel picture gives 18,000,000.
FittedSource fitted(const std::string& label, const std::string& picture) {
    FittedSource source{label, std::make_unique<ofApp>()};
    source.app->setup();
    source.app->dragEvent(ofDragInfo{{picture}, {}});
    source.app->update();
    // The dropped picture is the last of sourceImages.
    ofImage& image = source.app->sourceImages.back();
    source.bytes = static_cast<std::size_t>(image.getWidth() * image.getHeight()) *
                   static_cast<std::size_t>(image.getNumChannels());
    source.label += " (" + fixed(image.getWidth(), 0) + "x" + fixed(image.getHeight(), 0) + ")";
    return source;
}

// Telling Benchmark the bytes per iteration lets it print a throughput; each benchmark repeats
// five times, and only the aggregates are reported.
void registerTimed(const std::string& name, std::size_t bytes, std::function<void()> frame) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [bytes, frame](benchmark::State& state) {
                                     for (auto _ : state) {
                                         frame();
                                     }
                                     state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
                                 })
        ->Repetitions(repetitions)
        ->ReportAggregatesOnly(true);
}

void registerPair(FittedSource& source) {
    ofApp& app = *source.app;
    const std::size_t bytes = source.bytes;
    // The ofApp lives behind the source's unique_ptr, so its address holds even when the vector
    // grows; it must outlive RunSpecifiedBenchmarks.
    registerTimed("update " + source.label, bytes, [&app] { app.update(); });
    registerTimed("read once " + source.label, bytes,
                  [&app, bytes] { benchmark::DoNotOptimize(sumOfWords(app.sourceImages.back().getPixels(), bytes)); });
}

// Bytes per nanosecond equals 10^9 bytes per second; for example, 18,000,000 bytes in 6,000,000 ns
// gives 3.00 GB/s.
double gigabytesPerSecond(std::size_t bytes, double nanoseconds) { return static_cast<double>(bytes) / nanoseconds; }

} // namespace

void benchmarkAnalysis(const TestPictures& pictures) {
    enterProgramBundle();
    std::vector<FittedSource> sources;
    sources.push_back(fitted("1024x1024 PNG", pictures.square));
    sources.push_back(fitted("3000x2000 JPEG", pictures.medium));
    for (FittedSource& source : sources) {
        registerPair(source);
    }
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::vector<Row> rows;
    for (const FittedSource& source : sources) {
        // at throws if a name is missing from the reporter, as happens when a benchmark did not
        // run.
        const double ours = reporter.nanoseconds.at("update " + source.label);
        const double floor = reporter.nanoseconds.at("read once " + source.label);
        const double ratio = ours / floor;
        rows.push_back({"update " + source.label + " CPU ns/frame", fixed(ours, 0), fixed(floor, 0), ratioText(ratio),
                        "<= " + ratioText(floorRatioTarget), ratio <= floorRatioTarget});
        rows.push_back({"update " + source.label + " GB/s", fixed(gigabytesPerSecond(source.bytes, ours), 2),
                        fixed(gigabytesPerSecond(source.bytes, floor), 2)});
    }
    printTable("Analysis: one frame's update against one plain read of the same bytes (median of " +
                   std::to_string(repetitions) + ")",
               rows);
}
