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
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int decodesPerPath = 15;
constexpr double overheadTargetMs = 10.0;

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

// Processor time of this process and its reaped children: on a shared machine the
// wall-clock time of starting a process is mostly waiting for a processor.
double cpuMilliseconds() {
    double total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        getrusage(who, &usage);
        total += 1e3 * (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 1e-3 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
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

// The same decode, with the same rescale, in this process and through a helper.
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
    const Cost helper = costOf([&] {
        const auto answer = ofkit::detail::askDecoder(
            {decoder::protocol::decodeRequest, picture.fd, name, width, height, std::size_t{width} * height * 4});
        if (answer.reply.outcome != decoder::protocol::Outcome::done) {
            throw std::runtime_error("the helper failed on " + path);
        }
    });
    const double wallOverhead = helper.wallMs - inProcess.wallMs;
    const double cpuOverhead = helper.cpuMs - inProcess.cpuMs;
    return {{label + ": wall-clock overhead (ms)", fixed(wallOverhead, 1), fixed(inProcess.wallMs, 1) + " in-process",
             "", "<= " + fixed(overheadTargetMs, 0), wallOverhead <= overheadTargetMs},
            {label + ": processor-time overhead (ms)", fixed(cpuOverhead, 1), fixed(inProcess.cpuMs, 1) + " in-process",
             "", "", std::nullopt}};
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
    std::vector<Row> rows = overheadRows("1024x1024 PNG at its size", pictures.square, 1024, 1024);
    const std::vector<Row> jpegRows = overheadRows("3000x2000 JPEG to 1024x682", pictures.medium, 1024, 682);
    rows.insert(rows.end(), jpegRows.begin(), jpegRows.end());
    rows.push_back(colourConversionRow(pictures));
    printTable("Decoder helper: one decode through a fresh confined helper against the same decode in-process, "
               "and the cost of an embedded colour profile "
               "(median of " +
                   std::to_string(decodesPerPath) + ")",
               rows);
}
