#include "fixtures.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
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

Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

namespace {

void appendBigEndian32(Bytes& bytes, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<unsigned char>(value >> shift));
    }
}

// Length, type, data and the CRC of type and data, as PNG lays out a chunk.
void appendPngChunk(Bytes& png, const std::string& type, const Bytes& data) {
    appendBigEndian32(png, static_cast<std::uint32_t>(data.size()));
    Bytes checked(type.begin(), type.end());
    checked.insert(checked.end(), data.begin(), data.end());
    png.insert(png.end(), checked.begin(), checked.end());
    appendBigEndian32(png, FreeImage_ZLibCRC32(0, checked.data(), static_cast<DWORD>(checked.size())));
}

} // namespace

void writePngHeaderClaiming(const std::string& path, int w, int h, int colourType) {
    Bytes png(pngSignature.begin(), pngSignature.end());
    Bytes header;
    appendBigEndian32(header, static_cast<std::uint32_t>(w));
    appendBigEndian32(header, static_cast<std::uint32_t>(h));
    // Bit depth, colour type, compression, filter, interlace.
    header.insert(header.end(), {8, static_cast<unsigned char>(colourType), 0, 0, 0});
    appendPngChunk(png, "IHDR", header);
    appendPngChunk(png, "IDAT", {});
    appendPngChunk(png, "IEND", {});
    writeBytes(path, png);
}
