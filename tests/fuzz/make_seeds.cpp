// Writes the fuzz target's seed corpus: small gradient pictures in the formats
// FreeImage can write, each behind the byte that names its extension.
// Usage: make_seeds <corpus dir>
#include "fixtures.h"

#include <FreeImage.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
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
    {"ppm", 3, 70, 45},     {"pgm", 1, 70, 45},      {"psd", 3, 70, 45}, {"webp", 3, 70, 45},  {"xpm", 3, 34, 34},
    {"webp", 3, 1024, 768}, {"webp", 3, 4000, 3000},
};

// The fuzzer reads no more of an input than this (scripts/fuzz.sh's -max_len).
constexpr std::size_t largestInput = 65536;

std::vector<char> contentsOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::array<unsigned char, 4> gradient(int x, int y) {
    return {static_cast<unsigned char>(x * 7), static_cast<unsigned char>(y * 5), static_cast<unsigned char>(x + y),
            static_cast<unsigned char>(255 - x)};
}

// Large seeds are smooth, so that they compress to what the fuzzer reads whole.
std::array<unsigned char, 4> slowGradient(int x, int y) { return gradient(x / 64, y / 64); }

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_seeds <corpus dir>\n";
        return 2;
    }
    const std::filesystem::path corpus = argv[1];
    std::filesystem::create_directories(corpus);
    const TempDir scratch;
    for (const Seed& seed : seeds) {
        const std::string name = std::string(seed.extension) + "-" + std::to_string(seed.channels) + "-" +
                                 std::to_string(seed.width) + "x" + std::to_string(seed.height);
        const std::string picture = scratch.file(name + "." + seed.extension);
        const bool large = seed.width * seed.height > 1 << 20;
        writePicture(picture, seed.width, seed.height, seed.channels, large ? slowGradient : gradient);
        const auto selector = static_cast<char>(FreeImage_GetFIFFromFilename(picture.c_str()));
        const std::vector<char> bytes = contentsOf(picture);
        if (bytes.size() + 1 > largestInput) {
            std::cerr << name << " takes " << bytes.size() << " bytes, more than the fuzzer reads\n";
            return 1;
        }
        std::ofstream out(corpus / name, std::ios::binary);
        out.put(selector);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::cout << std::size(seeds) << " seeds in " << corpus.string() << "\n";
    return 0;
}
