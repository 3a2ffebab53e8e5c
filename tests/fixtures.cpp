#include "fixtures.h"

#include <FreeImage.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessella-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("cannot make a temp folder");
    }
    root = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

void writePicture(const std::string& path, int w, int h, int channels,
                  const std::function<std::array<unsigned char, 4>(int x, int y)>& colourAt) {
    FIBITMAP* bitmap = FreeImage_Allocate(w, h, 8 * channels);
    static constexpr int order[] = {FI_RGBA_RED, FI_RGBA_GREEN, FI_RGBA_BLUE, FI_RGBA_ALPHA};
    for (int y = 0; y < h; ++y) {
        BYTE* row = FreeImage_GetScanLine(bitmap, h - 1 - y);
        for (int x = 0; x < w; ++x) {
            const std::array<unsigned char, 4> colour = colourAt(x, y);
            for (int channel = 0; channel < channels; ++channel) {
                row[x * channels + (channels == 1 ? 0 : order[channel])] = colour[channel];
            }
        }
    }
    const bool saved = FreeImage_Save(FreeImage_GetFIFFromFilename(path.c_str()), bitmap, path.c_str());
    FreeImage_Unload(bitmap);
    if (!saved) {
        throw std::runtime_error("cannot write " + path);
    }
}

void writeSolidPicture(const std::string& path, int w, int h, Rgb colour) {
    writePicture(path, w, h, 3, [&](int, int) {
        return std::array<unsigned char, 4>{colour.r, colour.g, colour.b, 255};
    });
}

void writeTextFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
