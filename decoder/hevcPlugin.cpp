/*
 * Adapts libde265 to libheif's decoder plugin table so that HEVC pictures decode on the calling
 * thread. libheif creates a context through newDecoder, pushes size-prefixed NAL units into it,
 * then asks for a picture. In the older flow, decodeImage flushes before decoding. In the newer
 * flow, push, flush and decode are separate calls, and each picture carries a tag. Each decoded
 * picture is copied plane by plane into a new heif_image, which the caller then owns.
 */
#include "hevcPlugin.h"

#include <libde265/de265.h>
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace decoder {
namespace {

constexpr int ourPriority = 1000; // libheif's own plugins claim 100

heif_error failure(heif_error_code code, heif_suberror_code detail, const char* message) {
    return {code, detail, message};
}

constexpr heif_error ok{heif_error_Ok, heif_suberror_Unspecified, "Success"};

de265_decoder_context* contextOf(void* decoder) { return static_cast<de265_decoder_context*>(decoder); }

const char* pluginName() { return "libde265 HEVC decoder, single-threaded"; }

// Any format other than HEVC gets 0, which declines it.
int supportsFormat(heif_compression_format format) { return format == heif_compression_HEVC ? ourPriority : 0; }

heif_error newDecoder(void** decoder) {
    de265_decoder_context* const context = de265_new_decoder();
    if (!context) {
        return failure(heif_error_Memory_allocation_error, heif_suberror_Unspecified, "libde265 has no memory");
    }
    *decoder = context;
    return ok;
}

void freeDecoder(void* decoder) { de265_free_decoder(contextOf(decoder)); }

// libheif hands over NAL units each after its size in four big-endian bytes. Its
// tag comes back with the picture decoded from them.
heif_error pushNalUnits(void* decoder, const void* data, std::size_t size, std::uintptr_t tag) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Each pass consumes one four-byte prefix and its unit; for size 10 with prefix 6, the unit
    // takes the remaining 6 bytes and size drops to 0.
    while (size >= 4) {
        const std::size_t length = std::size_t{bytes[0]} << 24 | std::size_t{bytes[1]} << 16 |
                                   std::size_t{bytes[2]} << 8 | bytes[3];
        // Comparing with size - 4 rather than adding 4 to length cannot overflow, since size is at
        // least 4 here.
        if (length > size - 4) {
            return failure(heif_error_Decoder_plugin_error, heif_suberror_End_of_data, "a NAL unit runs past its data");
        }
        // The tag rides along as libde265 user data and is read back from the decoded picture in
        // decodeNextPicture.
        const de265_error pushed = de265_push_NAL(contextOf(decoder), bytes + 4, static_cast<int>(length), 0,
                                                  reinterpret_cast<void*>(tag));
        if (!de265_isOK(pushed)) {
            return failure(heif_error_Decoder_plugin_error, heif_suberror_Unspecified, de265_get_error_text(pushed));
        }
        bytes += 4 + length;
        size -= 4 + length;
    }
    return ok;
}

// The older entry has no tag, so its pictures carry 0.
heif_error pushData(void* decoder, const void* data, std::size_t size) { return pushNalUnits(decoder, data, size, 0); }

heif_chroma chromaOf(de265_chroma chroma) {
    switch (chroma) {
    case de265_chroma_mono: return heif_chroma_monochrome;
    case de265_chroma_420: return heif_chroma_420;
    case de265_chroma_422: return heif_chroma_422;
    case de265_chroma_444: return heif_chroma_444;
    }
    return heif_chroma_undefined;
}

heif_error copyPlane(const de265_image* picture, int index, heif_channel channel, heif_image* image) {
    // Sizes come per plane, so 4:2:0 chroma planes are smaller than luma.
    const int width = de265_get_image_width(picture, index), height = de265_get_image_height(picture, index);
    const int depth = de265_get_bits_per_pixel(picture, index);
    if (const heif_error added = heif_image_add_plane(image, channel, width, height, depth); added.code != heif_error_Ok) {
        return added;
    }
    int sourceStride = 0, targetStride = 0;
    const std::uint8_t* source = de265_get_image_plane(picture, index, &sourceStride);
    std::uint8_t* target = heif_image_get_plane(image, channel, &targetStride);
    // Samples over 8 bits take whole bytes each: width 100 at depth 10 gives 2 bytes per sample,
    // 200 per row.
    const std::size_t rowBytes = static_cast<std::size_t>(width) * ((depth + 7) / 8);
    // Rows are copied one by one because the two libraries' strides can differ.
    for (int y = 0; y < height; ++y) {
        std::memcpy(target + static_cast<std::ptrdiff_t>(y) * targetStride,
                    source + static_cast<std::ptrdiff_t>(y) * sourceStride, rowBytes);
    }
    return ok;
}

heif_error toHeifImage(const de265_image* picture, heif_image** out) {
    const heif_chroma chroma = chromaOf(de265_get_chroma_format(picture));
    const bool grey = chroma == heif_chroma_monochrome;
    heif_image* image = nullptr;
    // The image takes the luma plane's size; copyPlane adds each plane at its own size.
    const heif_error created = heif_image_create(de265_get_image_width(picture, 0), de265_get_image_height(picture, 0),
                                                 grey ? heif_colorspace_monochrome : heif_colorspace_YCbCr, chroma, &image);
    if (created.code != heif_error_Ok) {
        return created;
    }
    constexpr heif_channel channels[] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
    // Monochrome has only the Y plane to copy.
    for (int index = 0; index < (grey ? 1 : 3); ++index) {
        if (const heif_error copied = copyPlane(picture, index, channels[index], image); copied.code != heif_error_Ok) {
            // A half-filled image is released, and out is left untouched.
            heif_image_release(image);
            return copied;
        }
    }
    *out = image;
    return ok;
}

// The next picture the stream gives, after all of it was pushed; libde265 decodes on
// this thread when no worker threads were started.
heif_error decodeNextPicture(void* decoder, heif_image** out, std::uintptr_t* tag) {
    de265_decoder_context* const context = contextOf(decoder);
    int more = 1;
    while (more) {
        // de265_decode sets more to nonzero while it still has work; the loop stops once it
        // reports none.
        more = 0;
        const de265_error decoded = de265_decode(context, &more);
        // Running out of input is not fatal here; the loop simply ends when nothing more is
        // pending.
        if (!de265_isOK(decoded) && decoded != DE265_ERROR_WAITING_FOR_INPUT_DATA) {
            return failure(heif_error_Decoder_plugin_error, heif_suberror_Unspecified, de265_get_error_text(decoded));
        }
        // The first ready picture is returned; later ones stay queued for the next call.
        if (const de265_image* picture = de265_get_next_picture(context)) {
            if (tag) {
                *tag = reinterpret_cast<std::uintptr_t>(de265_get_image_user_data(picture));
            }
            const heif_error converted = toHeifImage(picture, out);
            // Released only after conversion, since copyPlane reads from the picture's planes.
            de265_release_next_picture(context);
            return converted;
        }
    }
    return failure(heif_error_Decoder_plugin_error, heif_suberror_Unspecified, "the HEVC stream holds no picture");
}

heif_error decodeImage(void* decoder, heif_image** out) {
    // Flushing marks the end of input, so the decoder gives out the last picture instead of
    // waiting for more data.
    de265_flush_data(contextOf(decoder));
    return decodeNextPicture(decoder, out, nullptr);
}

// Strictness is ignored; decoding is the same either way.
void setStrictDecoding(void*, int) {}

// libheif 1.21 takes plugins of its fifth version on: the same steps, apart.
#if LIBHEIF_HAVE_VERSION(1, 21, 0)
constexpr int apiVersion = 5;

// The security limits go unused here.
heif_error decodeNextImage(void* decoder, heif_image** out, const heif_security_limits*) {
    return decodeImage(decoder, out);
}

int supportsFormat2(const heif_decoder_plugin_compressed_format_description* format) {
    return supportsFormat(format->format);
}

// Threads asked for or not, none is started.
heif_error newDecoder2(void** decoder, const heif_decoder_plugin_options*) { return newDecoder(decoder); }

heif_error pushData2(void* decoder, const void* data, std::size_t size, std::uintptr_t tag) {
    return pushNalUnits(decoder, data, size, tag);
}

// In the newer flow this is the flush that decodeImage does itself in the older one.
heif_error flushData(void* decoder) {
    de265_flush_data(contextOf(decoder));
    return ok;
}

heif_error decodeNextImage2(void* decoder, heif_image** out, std::uintptr_t* tag, const heif_security_limits*) {
    return decodeNextPicture(decoder, out, tag);
}
#else
constexpr int apiVersion = 3;
#endif

// Without init or deinit hooks, each decoder context holds all of this plugin's state.
const heif_decoder_plugin plugin{
    .plugin_api_version = apiVersion,
    .get_plugin_name = pluginName,
    .init_plugin = nullptr,
    .deinit_plugin = nullptr,
    .does_support_format = supportsFormat,
    .new_decoder = newDecoder,
    .free_decoder = freeDecoder,
    .push_data = pushData,
    .decode_image = decodeImage,
    .set_strict_decoding = setStrictDecoding,
    .id_name = "tessella-libde265",
#if LIBHEIF_HAVE_VERSION(1, 21, 0)
    .decode_next_image = decodeNextImage,
    .minimum_required_libheif_version = LIBHEIF_MAKE_VERSION(1, 21, 0),
    .does_support_format2 = supportsFormat2,
    .new_decoder2 = newDecoder2,
    .push_data2 = pushData2,
    .flush_data = flushData,
    .decode_next_image2 = decodeNextImage2,
#endif
};

} // namespace

// The table has static storage, so the reference stays valid for as long as libheif uses it.
const heif_decoder_plugin& singleThreadedHevc() { return plugin; }

} // namespace decoder
