// Mends for files FreeImage reads wrongly or not at all. Each mend is its own small
// function in formatMends.cpp, with the files that need it; these entry points apply
// whichever fit a file.
#pragma once

#include "bitmap.h"

#include <optional>
#include <span>
#include <vector>

namespace decoder {

// Before FreeImage reads the file: a corrected copy of its bytes, or nothing when
// the bytes are read as they are.
std::optional<std::vector<unsigned char>> mendBytes(FREE_IMAGE_FORMAT format, std::span<const unsigned char> bytes);

// Where FreeImage refuses the file: the picture as a mend reads it itself, or null.
Bitmap readRefused(FREE_IMAGE_FORMAT format, std::span<const unsigned char> bytes);

// After FreeImage decoded the file: the corrected picture, or the one given.
Bitmap mendBitmap(FREE_IMAGE_FORMAT format, std::span<const unsigned char> bytes, Bitmap bitmap);

// The channels the mends give a picture of this header, or nothing where they leave
// its channels to the conversion to 8 bits.
std::optional<unsigned> mendedChannels(FREE_IMAGE_FORMAT format, FIBITMAP* header);

// Whether the mends turn the picture a quarter, so that a header read alone shows
// its width and height swapped.
bool mendTurnsQuarter(FREE_IMAGE_FORMAT format, std::span<const unsigned char> bytes);

} // namespace decoder
