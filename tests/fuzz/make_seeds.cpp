// Writes the fuzz targets' inputs: the decoding target's seeds (small gradient
// pictures in the formats FreeImage can write and the committed HEIF, JPEG XL, GIF
// and JPEG 2000 fixtures, each behind the bytes that name its extension and the size
// it is decoded to), the client target's seeds (requests and the fake helper's honest
// and dishonest answers), and the inputs known to crash FreeImage itself, in the
// decoding target's form.
// Usage: make_seeds <decoding seeds dir> <client seeds dir> <FreeImage crashes dir>
#include "client_input.h"
#include "fake_decoder.h"
#include "fixtures.h"
#include "protocol.h"

#include <FreeImage.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Seed {
    const char* extension;
    int channels;
    int width;
    int height;
};

// Odd sizes leave strips outside the grid; 1100 wide goes through the fit. Lossy WebP
// 512 wide and more is where libwebp would decode with threads.
constexpr Seed seeds[] = {
    {"png", 1, 70, 45},     {"png", 3, 70, 45},      {"png", 4, 70, 45}, {"png", 3, 1100, 40}, {"jpg", 3, 70, 45},
    {"jpg", 1, 40, 1100},   {"bmp", 3, 33, 65},      {"bmp", 4, 33, 65}, {"tga", 3, 70, 45},   {"tif", 4, 70, 45},
    {"tif", 3, 1100, 40},   {"tif", 1, 33, 65},
    {"ppm", 3, 70, 45},     {"pgm", 1, 70, 45},      {"psd", 3, 70, 45}, {"webp", 3, 70, 45},  {"xpm", 3, 34, 34},
    {"webp", 3, 1024, 768}, {"webp", 3, 4000, 3000},
};

// The fuzzer reads no more of an input than this (scripts/fuzz.sh's -max_len).
constexpr std::size_t largestInput = 65536;

// Whole, or fitted to three quarters of its size (see fuzz_decode.cpp).
constexpr unsigned char decodedWhole = 0, decodedSmaller = 127 + 96;

void writeInput(const std::filesystem::path& path, std::initializer_list<unsigned char> prefix, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    for (const unsigned char byte : prefix) {
        out.put(static_cast<char>(byte));
    }
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

unsigned char selectorOf(const std::string& path) {
    return static_cast<unsigned char>(FreeImage_GetFIFFromFilename(path.c_str()));
}

std::array<unsigned char, 4> gradient(int x, int y) {
    return {static_cast<unsigned char>(x * 7), static_cast<unsigned char>(y * 5), static_cast<unsigned char>(x + y),
            static_cast<unsigned char>(255 - x)};
}

// Large seeds are smooth, so that they compress to what the fuzzer reads whole.
std::array<unsigned char, 4> slowGradient(int x, int y) { return gradient(x / 64, y / 64); }

void writeDecodingSeeds(const std::filesystem::path& corpus, const TempDir& scratch) {
    bool smaller = false;
    for (const Seed& seed : seeds) {
        const std::string name = std::string(seed.extension) + "-" + std::to_string(seed.channels) + "-" +
                                 std::to_string(seed.width) + "x" + std::to_string(seed.height);
        const std::string picture = scratch.file(name + "." + seed.extension);
        const bool large = seed.width * seed.height > 1 << 20;
        writePicture(picture, seed.width, seed.height, seed.channels, large ? slowGradient : gradient);
        const Bytes bytes = readBytes(picture);
        if (bytes.size() + 2 > largestInput) {
            std::cerr << name << " takes " << bytes.size() << " bytes, more than the fuzzer reads\n";
            std::exit(1);
        }
        writeInput(corpus / name, {selectorOf(picture), smaller ? decodedSmaller : decodedWhole}, bytes);
        smaller = !smaller;
    }
}

// Formats FreeImage cannot write, found by their content whatever the name: the
// committed fixtures (tests/data) as they are.
// GIF and JPEG 2000 ones too: FreeImage reads them, but their headers are our own reading.
constexpr const char* committedSeeds[] = {"heif/plasma.heic",
                                          "heif/plasma.avif",
                                          "heif/alpha.heic",
                                          "heif/turned.heic",
                                          "heif/large.heic",
                                          "heif/large.avif",
                                          "jxl-lossy.jxl",
                                          "jxl-oriented.jxl",
                                          "jxl-alpha.jxl",
                                          "headers/gif-transparent.gif",
                                          "headers/gif-animated.gif",
                                          "headers/j2k-grey16.j2k",
                                          "headers/jp2-rgba.jp2"};

void writeCommittedSeeds(const std::filesystem::path& corpus) {
    bool smaller = false;
    for (const char* file : committedSeeds) {
        writeInput(corpus / std::filesystem::path(file).filename(), {0, smaller ? decodedSmaller : decodedWhole},
                   readBytes(std::string(TESSELLA_TEST_DATA) + "/" + file));
        smaller = !smaller;
    }
}

// A little-endian TIFF's first directory with its Orientation tag set, as FreeImage
// writes the tag (1, inline).
Bytes withTiffOrientation(Bytes tiff, unsigned char orientation) {
    const auto little = [&](std::size_t at, int size) {
        std::uint32_t value = 0;
        for (int i = size - 1; i >= 0; --i) {
            value = value << 8 | tiff.at(at + i);
        }
        return value;
    };
    const std::uint32_t directory = little(4, 4);
    for (std::uint32_t entry = 0, count = little(directory, 2); entry < count; ++entry) {
        const std::size_t at = directory + 2 + 12 * entry;
        if (little(at, 2) == 274) {
            tiff.at(at + 8) = orientation;
            return tiff;
        }
    }
    std::cerr << "FreeImage wrote a TIFF without an Orientation tag\n";
    std::exit(1);
}

// A PAM of grey and alpha, 16 bits a sample: our own reader's widest samples.
Bytes pamSeed(int width, int height) {
    const std::string header = "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) +
                               "\nDEPTH 2\nMAXVAL 65535\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n";
    Bytes bytes(header.begin(), header.end());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const auto colour = gradient(x, y);
            bytes.insert(bytes.end(), {colour[0], colour[1], colour[3], colour[3]});
        }
    }
    return bytes;
}

// Files FreeImage reads wrongly or not at all, which the mends and our own readers
// take: a TIFF turned a quarter (RightTop) and a PAM.
void writeOwnReaderSeeds(const std::filesystem::path& corpus, const TempDir& scratch) {
    const std::string tiff = scratch.file("turned.tif");
    writePicture(tiff, 70, 45, 3, gradient);
    writeInput(corpus / "tif-3-70x45-right-top", {selectorOf(tiff), decodedSmaller},
               withTiffOrientation(readBytes(tiff), 6));
    writeInput(corpus / "pam-2-70x45", {selectorOf("picture.ppm"), decodedWhole}, pamSeed(70, 45));
}

using decoder::protocol::Outcome;
using decoder::protocol::Reply;

Reply doneReply(unsigned width, unsigned height, unsigned channels) {
    Reply reply;
    reply.outcome = Outcome::done;
    reply.width = width;
    reply.height = height;
    reply.channels = channels;
    return reply;
}

Bytes clientSeed(const client_input::Request& request, fake_decoder::Ending ending, const Reply& reply,
                 const Bytes& pixels = {}) {
    return client_input::encode(request, fake_decoder::script(ending, fake_decoder::bytesOf(reply), pixels));
}

void writeClientSeeds(const std::filesystem::path& corpus) {
    Reply failed;
    decoder::protocol::setMessage(failed, "FreeImage could not decode it");
    decoder::protocol::setNote(failed, "a note");
    const Bytes pixels(3 * 2 * 3, 200);
    const std::pair<const char*, Bytes> inputs[] = {
        {"header", clientSeed({false, 0, 0, 0}, {}, doneReply(70, 45, 3))},
        {"header-failed", clientSeed({false, 0, 0, 0}, {}, failed)},
        {"decode", clientSeed({true, 3, 2, 3 * 2 * 4}, {}, doneReply(3, 2, 3), pixels)},
        {"decode-grey", clientSeed({true, 0, 0, 3 * 2 * 4}, {}, doneReply(3, 2, 1), pixels)},
        {"decode-crashed", clientSeed({true, 3, 2, 3 * 2 * 4}, {1, 0}, doneReply(3, 2, 3), pixels)},
        {"decode-silent", client_input::encode({true, 3, 2, 24}, fake_decoder::script({0, 1}, {}))},
    };
    for (const auto& [name, bytes] : inputs) {
        writeInput(corpus / name, {}, bytes);
    }
}

// Each as the decoding target takes it: decoded whole.
void writeFreeImageCrashes(const std::filesystem::path& folder, const TempDir& scratch) {
    const std::string psd = scratch.file("crash.psd");
    writePsdThatCrashesFreeImage(psd);
    writeInput(folder / "psd-negative-memset", {selectorOf(psd), decodedWhole}, readBytes(psd));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: make_seeds <decoding seeds dir> <client seeds dir> <FreeImage crashes dir>\n";
        return 2;
    }
    for (int folder = 1; folder < argc; ++folder) {
        std::filesystem::create_directories(argv[folder]);
    }
    const TempDir scratch;
    writeDecodingSeeds(argv[1], scratch);
    writeCommittedSeeds(argv[1]);
    writeOwnReaderSeeds(argv[1], scratch);
    writeClientSeeds(argv[2]);
    writeFreeImageCrashes(argv[3], scratch);
    return 0;
}
