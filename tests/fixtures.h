// Small pictures and folders that tests make for themselves.
#pragma once

#include <filesystem>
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

void writeTextFile(const std::string& path, const std::string& text);
