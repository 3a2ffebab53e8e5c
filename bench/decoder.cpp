#include "sections.h"

#include "decode.h"
#include "detail/ofDecoderClient.h"
#include "fixtures.h"
#include "measure.h"
#include "report.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int decodesPerPath = 15;
constexpr double freshOverheadTargetMs = 10.0;
constexpr double servedOverheadTargetMs = 5.0;

// The file mapped as the helper maps it.
struct MappedPicture {
    explicit MappedPicture(const std::string& path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat status {};
        if (fd < 0 || fstat(fd, &status) != 0) {
            throw std::runtime_error("cannot open " + path);
        }
        size = static_cast<std::size_t>(status.st_size);
        address = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    }
    ~MappedPicture() {
        munmap(address, size);
        close(fd);
    }
    decoder::Bytes bytes() const { return {static_cast<const unsigned char*>(address), size}; }

    int fd;
    std::size_t size = 0;
    void* address = nullptr;
};

// Processor time of a living child and of the children it reaped: the fork
// server's, and its helpers'. The kernel counts it in clock ticks.
double livingChildMilliseconds(const std::string& pid) {
    std::ifstream file("/proc/" + pid + "/stat");
    const std::string status((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::istringstream fields(status.substr(status.rfind(')') + 2));
    std::vector<std::string> field((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
    double ticks = 0;
    for (std::size_t index = 11; index <= 14 && index < field.size(); ++index) { // utime, stime, cutime, cstime
        ticks += std::stod(field[index]);
    }
    return 1e3 * ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Processor time of this process and of every helper it had run, fresh or through
// the fork server: on a shared machine the wall-clock time of starting a process is
// mostly waiting for a processor.
double cpuMilliseconds() {
    double total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        getrusage(who, &usage);
        total += 1e3 * (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 1e-3 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    }
    for (const std::string& child : childProcesses(std::to_string(getpid()))) {
        total += livingChildMilliseconds(child);
    }
    return total;
}

struct Cost {
    double wallMs;
    double cpuMs;
};

// Median wall-clock time, and mean processor time, of one decode.
Cost costOf(const std::function<void()>& decode) {
    std::vector<double> times;
    const double cpuBefore = cpuMilliseconds();
    for (int run = 0; run < decodesPerPath; ++run) {
        const auto start = Clock::now();
        decode();
        times.push_back(millisecondsSince(start));
    }
    return {median(times), (cpuMilliseconds() - cpuBefore) / decodesPerPath};
}

// One request through a helper, fresh or forked by the server.
Cost helperCost(const MappedPicture& picture, const std::string& name, std::string_view kind, unsigned width,
                unsigned height, bool served) {
    ofkit::detail::setDecoderServerUsed(served);
    const auto decode = [&] {
        const auto answer = ofkit::detail::askDecoder(
            {kind, picture.fd, name, width, height, std::size_t{width} * height * 4});
        if (answer.reply.outcome != decoder::protocol::Outcome::done) {
            throw std::runtime_error("the helper failed on " + name);
        }
    };
    decode(); // the server's start is paid once, not per request
    const Cost cost = costOf(decode);
    ofkit::detail::setDecoderServerUsed(true);
    return cost;
}

// The same decode, with the same rescale, in this process and through a helper,
// fresh and forked by the server.
std::vector<Row> overheadRows(const std::string& label, const std::string& path, unsigned width, unsigned height) {
    const MappedPicture picture(path);
    const std::string name = std::filesystem::path(path).filename();
    const Cost inProcess = costOf([&] {
        std::string failure;
        const decoder::Bitmap bitmap = decoder::decodePicture(picture.bytes(), name, width, height, failure);
        std::vector<unsigned char> pixels(std::size_t{FreeImage_GetWidth(bitmap.get())} *
                                          FreeImage_GetHeight(bitmap.get()) * FreeImage_GetBPP(bitmap.get()) / 8);
        decoder::copyRedFirst(bitmap.get(), pixels);
    });
    const Cost fresh = helperCost(picture, name, decoder::protocol::decodeRequest, width, height, false);
    const Cost served = helperCost(picture, name, decoder::protocol::decodeRequest, width, height, true);
    const auto rows = [&](const std::string& how, const Cost& helper, double target, const std::string& ratio) {
        const double wallOverhead = helper.wallMs - inProcess.wallMs;
        const double cpuOverhead = helper.cpuMs - inProcess.cpuMs;
        return std::vector<Row>{{label + ", " + how + ": wall-clock overhead (ms)", fixed(wallOverhead, 1),
                                 fixed(inProcess.wallMs, 1) + " in-process", ratio, "<= " + fixed(target, 0),
                                 wallOverhead <= target},
                                {label + ", " + how + ": processor-time overhead (ms)", fixed(cpuOverhead, 1),
                                 fixed(inProcess.cpuMs, 1) + " in-process", "", "", std::nullopt}};
    };
    std::vector<Row> all = rows("fresh helper", fresh, freshOverheadTargetMs, "");
    const double freshCpu = fresh.cpuMs - inProcess.cpuMs, servedCpu = served.cpuMs - inProcess.cpuMs;
    const std::vector<Row> forked = rows("fork server", served, servedOverheadTargetMs,
                                         servedCpu > 0 ? ratioText(freshCpu / servedCpu) + " less CPU" : "");
    all.insert(all.end(), forked.begin(), forked.end());
    return all;
}

// A header request reads a few bytes: its cost is nearly all the helper's start.
std::vector<Row> headerRows(const std::string& label, const std::string& path) {
    const MappedPicture picture(path);
    const std::string name = std::filesystem::path(path).filename();
    const Cost fresh = helperCost(picture, name, decoder::protocol::headerRequest, 0, 0, false);
    const Cost served = helperCost(picture, name, decoder::protocol::headerRequest, 0, 0, true);
    return {{label + ", fresh helper: wall-clock time (ms)", fixed(fresh.wallMs, 1), "", "", "", std::nullopt},
            {label + ", fresh helper: processor time (ms)", fixed(fresh.cpuMs, 1), "", "", "", std::nullopt},
            {label + ", fork server: wall-clock time (ms)", fixed(served.wallMs, 1), "",
             ratioText(fresh.wallMs / served.wallMs) + " faster", "<= " + fixed(servedOverheadTargetMs, 0),
             served.wallMs <= servedOverheadTargetMs},
            {label + ", fork server: processor time (ms)", fixed(served.cpuMs, 1), "",
             ratioText(fresh.cpuMs / served.cpuMs) + " less", "<= " + fixed(servedOverheadTargetMs, 0),
             served.cpuMs <= servedOverheadTargetMs}};
}

// The JPEG with the profile in an APP2 marker after its start (a profile under 64 kB).
Bytes withJpegColourProfile(const Bytes& jpeg, const Bytes& profile) {
    const std::string signature("ICC_PROFILE\0\1\1", 14); // the first of one marker
    const std::size_t length = 2 + signature.size() + profile.size();
    const unsigned char marker[] = {0xff, JPEG_APP0 + 2, static_cast<unsigned char>(length >> 8),
                                    static_cast<unsigned char>(length & 0xff)};
    Bytes marked(jpeg.size() + 2 + length);
    auto end = std::copy_n(jpeg.begin(), 2, marked.begin());
    end = std::copy(std::begin(marker), std::end(marker), end);
    end = std::copy(signature.begin(), signature.end(), end);
    end = std::copy(profile.begin(), profile.end(), end);
    std::copy(jpeg.begin() + 2, jpeg.end(), end);
    return marked;
}

// Processor time: what the conversion adds is small beside a loaded machine's waits.
double inProcessCpuMs(const Bytes& bytes, unsigned width, unsigned height) {
    return costOf([&] {
               std::string failure;
               if (!decoder::decodePicture(bytes, "a.jpg", width, height, failure)) {
                   throw std::runtime_error("could not decode: " + failure);
               }
           })
        .cpuMs;
}

// What showing a photo in sRGB costs: the same decode with an Adobe RGB profile and without.
Row colourConversionRow(const TestPictures& pictures) {
    constexpr unsigned width = 1024, height = 683;
    const Bytes plain = readBytes(pictures.large);
    const Bytes profiled = withJpegColourProfile(plain, colourProfileOf(TESSELLA_TEST_DATA "/colour/adobe-rgb.jpg"));
    const double without = inProcessCpuMs(plain, width, height), with = inProcessCpuMs(profiled, width, height);
    return {"6000x4000 JPEG to 1024x683 in Adobe RGB: conversion to sRGB (processor ms)", fixed(with - without, 1),
            fixed(without, 1) + " without a profile", "", "", std::nullopt};
}

} // namespace

void benchmarkDecoder(const TestPictures& pictures) {
    std::vector<Row> rows = headerRows("header of a 1024x1024 PNG", pictures.square);
    const std::vector<Row> gifHeaderRows = headerRows("header of a 1000x1000 GIF", pictures.gif);
    rows.insert(rows.end(), gifHeaderRows.begin(), gifHeaderRows.end());
    const std::vector<Row> pngRows = overheadRows("1024x1024 PNG at its size", pictures.square, 1024, 1024);
    rows.insert(rows.end(), pngRows.begin(), pngRows.end());
    const std::vector<Row> jpegRows = overheadRows("3000x2000 JPEG to 1024x682", pictures.medium, 1024, 682);
    rows.insert(rows.end(), jpegRows.begin(), jpegRows.end());
    rows.push_back(colourConversionRow(pictures));
    printTable("Decoder helper: one decode through a fresh confined helper, and through one forked by the fork "
               "server, against the same decode in-process, and the cost of an embedded colour profile (median of " +
                   std::to_string(decodesPerPath) + ")",
               rows);
}
