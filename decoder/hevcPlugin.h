// HEVC for libheif through libde265 on this thread. libheif's own libde265 plugin
// starts a worker thread for every picture, which the helper may not start.
#pragma once

struct heif_decoder_plugin;

namespace decoder {

// Registered with libheif above its own HEVC decoder, which it then never picks.
const heif_decoder_plugin& singleThreadedHevc();

} // namespace decoder
