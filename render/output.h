// Where each mosaic goes, and writing it there without ever leaving half a file
// or touching the picture it was made from.
#pragma once

#include "ofOffscreenRunner.h"

#include <string>

// The pattern with every %s replaced by the picture's file name without its
// extension; a pattern without a folder lands beside the picture.
std::string outputPathFor(const std::string& picture, const std::string& pattern);

// Writes the pixels as a PNG under a temporary name in the output's folder, then
// renames it into place. Refuses when the output is the picture itself. Logs why
// and returns false on any failure, leaving nothing behind.
bool writeMosaic(const ofOffscreenPixels& pixels, const std::string& output, const std::string& picture);
