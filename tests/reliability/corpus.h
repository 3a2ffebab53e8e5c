// Odd and broken files a user might drop, made on the spot: pictures in unusual
// encodings, damaged or lying pictures, and things that are no pictures at all.
#pragma once

#include "fixtures.h"

#include <string>

// Writes the picture's first `keptFraction` of bytes back to it.
void truncateFile(const std::string& path, double keptFraction);

// A JPEG of the colour with a faint fixed ripple, so most of its bytes are
// picture data and a cut falls inside it.
void writeRippledJpeg(const std::string& path, int w, int h, Rgb colour);

// Flips a bit of the stored checksum of the PNG's first chunk of that type.
void corruptPngChunkCrc(const std::string& path, const char* chunkType);

// A GIF whose screen and only frame claim w x h pixels, with one byte of data.
void writeGifHeaderClaiming(const std::string& path, int w, int h);

// One colour through a palette: 1-bit (2 entries) or 8-bit (256 entries).
// The format follows the name's extension.
void writePalettePicture(const std::string& path, int w, int h, int bitsPerPixel, Rgb colour);

// 16 bits per channel PNGs; the colour is given as 16-bit values.
void writeGrey16Png(const std::string& path, int w, int h, unsigned short grey);
void writeRgba16Png(const std::string& path, int w, int h, unsigned short red, unsigned short green,
                    unsigned short blue);

// A TIFF with one page per colour, in order.
void writeMultiPageTiff(const std::string& path, int w, int h, Rgb firstPage, Rgb secondPage);
