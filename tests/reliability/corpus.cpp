/*
 * Builds odd and broken files for the reliability tests. Small helpers allocate FreeImage bitmaps,
 * fill them and save them in the format the path's extension names. Other writers edit or build
 * the file's bytes directly through readBytes and writeBytes, which yields damaged or lying
 * pictures. A failure to allocate, find a chunk or write throws std::runtime_error naming the path
 * or the cause.
 */
#include "corpus.h"

#include <FreeImage.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// Low byte first, then the next byte, as GIF stores its 16-bit fields: 12000 (0x2EE0) becomes
// 0xE0, 0x2E.
void appendLittleEndian16(Bytes& bytes, int value) {
    bytes.push_back(static_cast<unsigned char>(value & 0xff));
    bytes.push_back(static_cast<unsigned char>(value >> 8));
}

// Reads four bytes from `at`, most significant first, as PNG stores chunk lengths: bytes 00 00 00
// 0D give 13. Positions past the end throw std::out_of_range through at().
std::uint32_t bigEndian32(const Bytes& bytes, std::size_t at) {
    return std::uint32_t{bytes.at(at)} << 24 | std::uint32_t{bytes.at(at + 1)} << 16 |
           std::uint32_t{bytes.at(at + 2)} << 8 | bytes.at(at + 3);
}

void save(FIBITMAP* bitmap, const std::string& path) {
    // The format is chosen from the path's extension, so the same bitmap becomes a PNG, GIF, BMP
    // or TIFF by its name alone.
    if (!FreeImage_Save(FreeImage_GetFIFFromFilename(path.c_str()), bitmap, path.c_str())) {
        throw std::runtime_error("cannot write " + path);
    }
}

Bitmap allocate(FREE_IMAGE_TYPE type, int w, int h, int bitsPerPixel = 8) {
    Bitmap bitmap(FreeImage_AllocateT(type, w, h, bitsPerPixel));
    // FreeImage gives a null bitmap when it cannot allocate one. Turning that into an exception
    // lets callers use the result without checking it.
    if (!bitmap) {
        throw std::runtime_error("cannot allocate a picture");
    }
    return bitmap;
}

// Every pixel of the bitmap set to the same value of the pixel's own type.
template <typename Pixel>
void fill(FIBITMAP* bitmap, Pixel value) {
    // Only `width` pixels of each row are written, so any padding up to the pitch is left as it
    // was. Row order does not matter, since every row gets the same value.
    for (unsigned y = 0; y < FreeImage_GetHeight(bitmap); ++y) {
        Pixel* row = reinterpret_cast<Pixel*>(FreeImage_GetScanLine(bitmap, static_cast<int>(y)));
        std::fill(row, row + FreeImage_GetWidth(bitmap), value);
    }
}

Bitmap solidBitmap(int w, int h, Rgb colour) {
    Bitmap bitmap = allocate(FIT_BITMAP, w, h, 24);
    RGBQUAD quad{};
    quad.rgbRed = colour.r;
    quad.rgbGreen = colour.g;
    quad.rgbBlue = colour.b;
    FreeImage_FillBackground(bitmap.get(), &quad);
    return bitmap;
}

// Keeps a rippled channel within a byte: 253 + 4 gives 255, and 2 - 4 gives 0.
unsigned char clamped(int value) { return static_cast<unsigned char>(std::clamp(value, 0, 255)); }

} // namespace

void truncateFile(const std::string& path, double keptFraction) {
    const auto size = std::filesystem::file_size(path);
    // The kept size is rounded down: a file of 1001 bytes kept at 0.5 keeps 500.
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(static_cast<double>(size) * keptFraction));
}

void writeRippledJpeg(const std::string& path, int w, int h, Rgb colour) {
    writePicture(path, w, h, 3, [&](int x, int y) {
        // Ranges over -4..4 for non-negative x and y. At x = 1, y = 0 it is 7 % 9 - 4 = 3, so red
        // and blue rise by 3 and green falls by 3.
        const int ripple = (x * 7 + y * 13) % 9 - 4;
        return std::array<unsigned char, 4>{clamped(colour.r + ripple), clamped(colour.g - ripple),
                                            clamped(colour.b + ripple), 255};
    });
}

void corruptPngChunkCrc(const std::string& path, const char* chunkType) {
    Bytes png = readBytes(path);
    // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC. The walk starts
    // after the signature and goes on while 8 bytes remain for a length and a type.
    for (std::size_t at = pngSignature.size(); at + 8 <= png.size();) {
        const std::size_t length = bigEndian32(png, at);
        if (std::equal(chunkType, chunkType + 4, png.begin() + static_cast<std::ptrdiff_t>(at) + 4)) {
            // at + 8 + length is the CRC's first byte, so flipping its lowest bit leaves the
            // chunk's data intact but its checksum wrong.
            png.at(at + 8 + length) ^= 0x01;
            writeBytes(path, png);
            return;
        }
        // The 12 covers the length, type and CRC fields around the data.
        at += 12 + length;
    }
    // Reached when no whole chunk header is left and none matched.
    throw std::runtime_error(std::string("no ") + chunkType + " chunk in " + path);
}

void writeGifHeaderClaiming(const std::string& path, int w, int h) {
    const std::string signature = "GIF89a";
    Bytes gif(signature.begin(), signature.end());
    appendLittleEndian16(gif, w);
    appendLittleEndian16(gif, h);
    // A global table of two colours (black, white), background 0, no aspect.
    gif.insert(gif.end(), {0x80, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff});
    // The one frame covers the whole screen.
    gif.push_back(0x2c);
    // Image descriptor: left and top at 0, then the same width and height as the screen.
    appendLittleEndian16(gif, 0);
    appendLittleEndian16(gif, 0);
    appendLittleEndian16(gif, w);
    appendLittleEndian16(gif, h);
    // No local colour table, and not interlaced.
    gif.push_back(0);
    // Code size 2, one block of two bytes, end of blocks, end of file.
    gif.insert(gif.end(), {0x02, 0x02, 0x44, 0x01, 0x00, 0x3b});
    writeBytes(path, gif);
}

void writePalettePicture(const std::string& path, int w, int h, int bitsPerPixel, Rgb colour) {
    const Bitmap bitmap = allocate(FIT_BITMAP, w, h, bitsPerPixel);
    RGBQUAD* palette = FreeImage_GetPalette(bitmap.get());
    // Every unused entry becomes black, so only index 1 carries the colour.
    std::fill(palette, palette + FreeImage_GetColorsUsed(bitmap.get()), RGBQUAD{});
    palette[1].rgbRed = colour.r;
    palette[1].rgbGreen = colour.g;
    palette[1].rgbBlue = colour.b;
    // Every pixel takes entry 1.
    const BYTE indexOne = bitsPerPixel == 1 ? 0xff : 1;
    for (int y = 0; y < h; ++y) {
        // The whole pitch is filled, padding included.
        std::fill_n(FreeImage_GetScanLine(bitmap.get(), y), FreeImage_GetPitch(bitmap.get()), indexOne);
    }
    save(bitmap.get(), path);
}

void writeGrey16Png(const std::string& path, int w, int h, unsigned short grey) {
    const Bitmap bitmap = allocate(FIT_UINT16, w, h);
    fill(bitmap.get(), grey);
    save(bitmap.get(), path);
}

void writeRgba16Png(const std::string& path, int w, int h, unsigned short red, unsigned short green,
                    unsigned short blue) {
    const Bitmap bitmap = allocate(FIT_RGBA16, w, h);
    // An alpha of 0xffff keeps the picture fully opaque.
    fill(bitmap.get(), FIRGBA16{red, green, blue, 0xffff});
    save(bitmap.get(), path);
}

void writeMultiPageTiff(const std::string& path, int w, int h, Rgb firstPage, Rgb secondPage) {
    // Opened as a new, writable file, with its pages kept in memory until the close writes them.
    FIMULTIBITMAP* pages = FreeImage_OpenMultiBitmap(FIF_TIFF, path.c_str(), TRUE, FALSE, TRUE);
    if (!pages) {
        throw std::runtime_error("cannot write " + path);
    }
    for (const Rgb colour : {firstPage, secondPage}) {
        // The temporary solid bitmap is destroyed at the end of this statement, after the append.
        FreeImage_AppendPage(pages, solidBitmap(w, h, colour).get());
    }
    // Closing is what writes the pages out, so a failed write shows up here.
    if (!FreeImage_CloseMultiBitmap(pages)) {
        throw std::runtime_error("cannot write " + path);
    }
}
