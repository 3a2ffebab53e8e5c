// HDR pictures (ITU-R BT.2100's PQ or HLG transfer) shown on an SDR sRGB screen, the
// same way whatever container says they are HDR (a PNG's cICP, a HEIF's nclx, JPEG XL's
// colour encoding, an ICC profile's cicp tag or description):
//   1. PQ: each channel to display light (BT.2100's EOTF, cd/m²). HLG: each channel to
//      scene light (its inverse OETF), then display light by BT.2100's OOTF at a
//      nominal peak of 1000 cd/m² (gamma 1.2 on BT.2100's luminance).
//   2. Each channel through BT.2390's EETF, in the PQ domain, from a mastering display
//      of 0 to 1000 cd/m² to an SDR display whose peak is HDR reference white,
//      203 cd/m² (BT.2408): its knee starts near 90 cd/m², and display light over
//      1000 cd/m² shows as white.
//   3. That SDR display light, 203 cd/m² being 1, from the picture's primaries to
//      sRGB's (clipped), then sRGB's curve.
#pragma once

#include "bitmap.h"

#include <lcms2.h>

#include <optional>
#include <string>

namespace decoder {

enum class HdrTransfer { pq, hlg };

struct HdrSignal {
    HdrTransfer transfer;
    cmsCIExyYTRIPLE primaries; // each with D65 white
};

// The HDR signal a profile describes: by its cicp tag, else by a description that
// names PQ or HLG (taken with BT.2100's primaries). Nothing for an SDR profile; nothing,
// with why in `unusable`, for a cicp tag whose primaries are not known.
std::optional<HdrSignal> hdrSignalOf(cmsHPROFILE profile, std::string& unusable);

// The pixels (8-bit grey, 24-bit or 32-bit, converted in place; 16-bit RGB(A), read
// whole into a new 24-bit or 32-bit bitmap) tone-mapped to sRGB, alpha as it was.
// Why not, where there is no memory for the new bitmap.
std::optional<std::string> toneMapToSrgb(Bitmap& bitmap, const HdrSignal& signal);

// The note said of a tone-mapped picture.
std::string toneMappedNote(HdrTransfer transfer);

} // namespace decoder
