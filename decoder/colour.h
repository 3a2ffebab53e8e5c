// Pictures are shown in sRGB: a colour profile embedded in the file (ICC) is applied
// through Little CMS, as colour-managed viewers apply it; a picture without one is
// taken as sRGB already. Each decoder hands its bitmap over carrying the file's profile
// (FreeImage_GetICCProfile), or the one its code points describe (codePoints.h), and the
// conversion runs once, on the pixels at the size asked.
#pragma once

#include "bitmap.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace decoder {

// A JPEG carries at most 255 markers of 65,519 bytes of profile, just under 16 MiB, and
// the largest printer profiles are a few MB: more is a bomb, refused unread.
inline constexpr std::size_t maxProfileBytes = std::size_t{16} << 20;

// The profile the bitmap carries, copied; empty without one.
std::vector<unsigned char> profileOf(FIBITMAP* bitmap);

// Puts the profile on the bitmap, cut to one byte over the largest accepted, so one
// too large is still known as such; an empty profile leaves the bitmap without one.
void attachProfile(FIBITMAP* bitmap, std::span<const unsigned char> profile);

// The pixels (8-bit grey, 24-bit or 32-bit, as FreeImage keeps them) converted in
// place from the profile the bitmap carries to sRGB, alpha as it was, grey staying
// grey; the profile is then dropped. 16-bit RGB(A) (FIT_RGB16, FIT_RGBA16) is read whole
// and the bitmap replaced by its 24-bit (32-bit) sRGB. Untouched without a profile, and
// where a decoder already turned CMYK pixels to RGB (their CMYK profile no longer
// applies). A profile that says the colours are HDR has them tone-mapped instead
// (toneMapping.h), which is said as a notice. Why the profile could not be used, where
// Little CMS refuses it or applying it would take more processor time than allowed: the
// pixels stay as decoded.
std::optional<std::string> convertToSrgb(Bitmap& bitmap);

// Says where FreeImage's messages go (the helper's note) why a picture's colours are
// shown without conversion.
void sayUnconverted(const std::string& why);

} // namespace decoder
