// A GIF's header read from its blocks, without decoding: what FreeImage's whole decode
// of the first frame gives (flags 0: the first image descriptor's size, not the logical
// screen's) and the channels our conversion makes of it. FreeImage cannot read a GIF's
// header alone, so without this the header request would decode the picture too.
#pragma once

#include "fastPaths.h"

namespace decoder {

// Nothing where the blocks are not as FreeImage's loader needs them to be (truncated,
// an unknown block, no trailer, an empty frame) or a graphic control block is odd:
// FreeImage then decides, as before.
std::optional<PictureHeader> readGifHeader(Bytes bytes);

} // namespace decoder
