/*
 * Decodes a WebP's first frame on the calling thread. The demuxer finds the frame and any ICCP
 * chunk. decodeFrame has libwebp write rows straight into a FreeImage bitmap it allocated first.
 * loadWebp attaches the profile only once decoding succeeded. The three deleters let unique_ptr
 * release libwebp's objects on every return path.
 */
#include "webp.h"

#include "colour.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <memory>
#include <span>
#include <utility>

namespace decoder {
namespace {

struct DemuxerDeleter {
    void operator()(WebPDemuxer* demuxer) const { WebPDemuxDelete(demuxer); }
};

struct FrameReleaser {
    void operator()(WebPIterator* frame) const { WebPDemuxReleaseIterator(frame); }
};

struct ChunkReleaser {
    void operator()(WebPChunkIterator* chunk) const { WebPDemuxReleaseChunkIterator(chunk); }
};

// The ICCP chunk's bytes, which live as long as the demuxer; empty without one.
std::span<const unsigned char> profileChunk(const WebPDemuxer* demuxer) {
    WebPChunkIterator chunk{};
    if (!WebPDemuxGetChunk(demuxer, "ICCP", 1, &chunk)) {
        return {};
    }
    const std::unique_ptr<WebPChunkIterator, ChunkReleaser> release(&chunk);
    return {chunk.chunk.bytes, chunk.chunk.size};
}

// FreeImage keeps blue first on little-endian machines, as everywhere we build.
static_assert(FI_RGBA_RED == 2 && FI_RGBA_BLUE == 0, "FreeImage's pixels are expected blue first");

// Straight into the bitmap's rows, bottom row first as FreeImage keeps them.
Bitmap decodeFrame(const WebPData& frame) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config) || WebPGetFeatures(frame.bytes, frame.size, &config.input) != VP8_STATUS_OK) {
        return nullptr;
    }
    const bool alpha = config.input.has_alpha != 0;
    // The bitmap is allocated before decoding, at 32 bits when the features report alpha and 24
    // otherwise, so libwebp can write into its memory.
    Bitmap bitmap(FreeImage_Allocate(config.input.width, config.input.height, alpha ? 32 : 24));
    if (!bitmap) {
        return nullptr;
    }
    // With threads off, libwebp decodes on this thread.
    config.options.use_threads = 0;
    // Without the flip, the picture would come out upside down in FreeImage's bottom-up rows.
    config.options.flip = 1;
    config.output.colorspace = alpha ? MODE_BGRA : MODE_BGR;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = FreeImage_GetBits(bitmap.get());
    config.output.u.RGBA.stride = static_cast<int>(FreeImage_GetPitch(bitmap.get()));
    // Pitch times height covers every row including its padding, which is what libwebp checks the
    // external buffer against.
    config.output.u.RGBA.size = std::size_t{FreeImage_GetPitch(bitmap.get())} * FreeImage_GetHeight(bitmap.get());
    const VP8StatusCode status = WebPDecode(frame.bytes, frame.size, &config);
    // With external memory, this frees only libwebp's own working state and leaves the bitmap's
    // rows alone.
    WebPFreeDecBuffer(&config.output);
    return status == VP8_STATUS_OK ? std::move(bitmap) : nullptr;
}

} // namespace

Bitmap loadWebp(std::span<const unsigned char> bytes) {
    const WebPData file{bytes.data(), bytes.size()};
    const std::unique_ptr<WebPDemuxer, DemuxerDeleter> demuxer(WebPDemux(&file));
    WebPIterator frame{};
    // Demuxer frame numbers start at 1.
    if (!demuxer || !WebPDemuxGetFrame(demuxer.get(), 1, &frame)) {
        return nullptr;
    }
    const std::unique_ptr<WebPIterator, FrameReleaser> release(&frame);
    Bitmap bitmap = decodeFrame(frame.fragment);
    if (bitmap) {
        // An empty span, when there is no ICCP chunk, is passed on as it is.
        attachProfile(bitmap.get(), profileChunk(demuxer.get()));
    }
    return bitmap;
}

} // namespace decoder
