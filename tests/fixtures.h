// Small pictures and folders that tests make for themselves.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <string>

// A fresh folder under the system's temp folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return root; }
    std::string file(const std::string& name) const { return (root / name).string(); }

private:
    std::filesystem::path root;
};

struct Rgb {
    unsigned char r, g, b;
};

// Writes a w x h picture of one colour; the format follows the name's extension.
void writeSolidPicture(const std::string& path, int w, int h, Rgb colour);

// Writes a w x h picture with 1 (grey: red only), 3 or 4 channels whose pixel at
// (x, y), top row first, is colourAt(x, y) as red, green, blue, alpha.
void writePicture(const std::string& path, int w, int h, int channels,
                  const std::function<std::array<unsigned char, 4>(int x, int y)>& colourAt);

void writeTextFile(const std::string& path, const std::string& text);
