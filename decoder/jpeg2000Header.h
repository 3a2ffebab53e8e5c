// A JPEG 2000 picture's header read from its SIZ marker segment (in a bare J2K
// codestream, or in a JP2 file's codestream box, checked against its ihdr box), without
// decoding: the size and channels FreeImage's whole decode through OpenJPEG gives
// (1, 3 or 4 components; any other count is read as its first, grey) and our
// conversion to 8-bit channels makes of it. FreeImage cannot read its header alone.
#pragma once

#include "fastPaths.h"

namespace decoder {

// Nothing for what is not plain (subsampled or signed first component, samples over
// 16 bits, a JP2 palette, a codestream that does not end where it should, boxes or
// segments that do not fit): FreeImage then decides, as before.
std::optional<PictureHeader> readJ2kHeader(Bytes bytes);
std::optional<PictureHeader> readJp2Header(Bytes bytes);

} // namespace decoder
