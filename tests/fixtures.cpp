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

void writeSolidPicture(const std::string& path, int w, int h, Rgb colour) {
    FIBITMAP* bitmap = FreeImage_Allocate(w, h, 24);
    RGBQUAD value{};
    value.rgbRed = colour.r;
    value.rgbGreen = colour.g;
    value.rgbBlue = colour.b;
    FreeImage_FillBackground(bitmap, &value);
    const FREE_IMAGE_FORMAT format = FreeImage_GetFIFFromFilename(path.c_str());
    const bool saved = FreeImage_Save(format, bitmap, path.c_str());
    FreeImage_Unload(bitmap);
    if (!saved) {
        throw std::runtime_error("cannot write " + path);
    }
}

void writeTextFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}
