// Where each mosaic goes, and writing it there without ever leaving half a file,
// replacing anything but a regular file, or touching the picture it was made from.
#pragma once

#include "ofOffscreenRunner.h"
#include "outputFormat.h"

#include <string>

// What a pattern takes from a picture's file name: %s its stem, %e its extension
// (without the dot; empty when it has none).
struct PictureName {
    std::string stem;
    std::string extension; // as std::filesystem gives it: with the dot, or empty
};

// The pattern with every %s and %e replaced; a pattern without a folder lands in
// the folder given.
std::string outputPathFor(const PictureName& picture, const std::string& folder, const std::string& pattern);

// Encodes the pixels in memory, writes them to a file without a name (or under a
// short hidden one) in the output's folder, flushes them to the disk and only then
// gives the file the output's name.
// Refuses when the output is the picture itself or anything but a regular file.
// Logs why (naming the output) and returns false on any failure, leaving nothing
// behind and an older output as it was.
bool writeMosaic(const ofOffscreenPixels& pixels, const std::string& output, OutputFormat format,
                 const std::string& picture);

// The PNG, written whole to the descriptor (standard output); false, logged, when
// it was not.
bool writeMosaicTo(const ofOffscreenPixels& pixels, int descriptor);
