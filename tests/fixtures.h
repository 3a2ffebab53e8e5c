// Small pictures, files and folders that tests and benchmarks make for themselves.
#pragma once

#include "../decoder/bitmap.h"

#include <FreeImage.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
// (x, y), top row first, is colourAt(x, y) as red, green, blue, alpha. The format
// follows the name's extension, saved with FreeImage's `saveFlags` for it (0: its
// default, lossy for WebP); formats that hold only floating point get the colours
// as floats.
void writePicture(const std::string& path, int w, int h, int channels,
                  const std::function<std::array<unsigned char, 4>(int x, int y)>& colourAt, int saveFlags = 0);

void writeTextFile(const std::string& path, const std::string& text);

// A test case's name from its text: each run of characters other than letters, digits
// and '_' becomes one '_'.
std::string caseName(const std::string& text);

using Bytes = std::vector<unsigned char>;

Bytes readBytes(const std::string& path);
void writeBytes(const std::string& path, const Bytes& bytes);

using decoder::Bitmap;

constexpr std::array<unsigned char, 8> pngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// A well-formed PNG whose header claims w x h pixels of the colour type
// (0: grey, 6: RGBA, 8 bits), followed by no picture data.
void writePngHeaderClaiming(const std::string& path, int w, int h, int colourType);

// The PNG with its colour profile (iCCP chunk) replaced by `profile`, compressed as
// the format asks, or dropped where `profile` is empty.
Bytes withPngColourProfile(const Bytes& png, const Bytes& profile);

// The bitmap saved by FreeImage in the format, with its flags.
Bytes savedToMemory(FREE_IMAGE_FORMAT format, FIBITMAP* bitmap, int flags);

// The PNG with a chunk of the type and data put right after its header (IHDR).
Bytes withPngChunk(const Bytes& png, const std::string& type, const Bytes& data);

// The colour profile FreeImage keeps for the picture in the file (FreeImage reads a
// JPEG's and a TIFF's); empty without one.
Bytes colourProfileOf(const std::string& path);

// A 16 x 16 JPEG, baseline or progressive, whose frame header is rewritten to
// claim w x h pixels.
void writeJpegClaiming(const std::string& path, int w, int h, bool progressive);

// The markers of a progressive JPEG of 16 x 16 grey pixels with that many scans of
// one byte each; no decoder would take it, but our header reading counts its scans.
void writeJpegMarkersWithScans(const std::string& path, int scans);

void appendLittle32(std::vector<unsigned char>& bytes, std::uint32_t value);

// The start of a JPEG XL codestream claiming w x h pixels (each side 8193 to 262144),
// its metadata all default, followed by no frame.
void writeJxlClaiming(const std::string& path, int w, int h);

// The process numbers of the children the process `pid` started from its main thread.
std::vector<std::string> childProcesses(const std::string& pid);

// Whether the process `pid` is a decoder helper's fork server, from its command line.
bool isForkServer(const std::string& pid);

// A 128-byte DDS header claiming 40000 x 40000 pixels of 32 bits: 6.4 GB to allocate.
void writeDdsBomb(const std::string& path);

// A text file: named x.pct, FreeImage's PICT reader never returns on it.
void writeTextAsPict(const std::string& path);

// A 49-byte RGB PSD, 70 x 45, found by the fuzzer: FreeImage's PSD reader hands a
// negative length to memset on it.
void writePsdThatCrashesFreeImage(const std::string& path);

// A copy of a HEIF whose every ispe property (the coded size) claims w x h.
Bytes heifClaiming(const Bytes& heif, std::uint32_t w, std::uint32_t h);
