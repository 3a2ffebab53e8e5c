#include "heif.h"

#include "codePoints.h"
#include "colour.h"
#include "hevcPlugin.h"
#include "protocol.h"

#include <libheif/heif.h>
#include <libheif/heif_plugin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace decoder {
namespace {

struct ContextFreer {
    void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HandleReleaser {
    void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct ImageReleaser {
    void operator()(heif_image* image) const { heif_image_release(image); }
};
struct OptionsFreer {
    void operator()(heif_decoding_options* options) const { heif_decoding_options_free(options); }
};
struct NclxFreer {
    void operator()(heif_color_profile_nclx* nclx) const { heif_nclx_color_profile_free(nclx); }
};

using Context = std::unique_ptr<heif_context, ContextFreer>;
using Handle = std::unique_ptr<heif_image_handle, HandleReleaser>;
using Image = std::unique_ptr<heif_image, ImageReleaser>;

// FreeImage keeps blue first on little-endian machines, as everywhere we build.
static_assert(FI_RGBA_RED == 2 && FI_RGBA_BLUE == 0, "FreeImage's pixels are expected blue first");

// libheif ends some of its messages with a line break, which the log line does not take.
bool failed(const heif_error& error, std::string& failure) {
    if (error.code == heif_error_Ok) {
        return false;
    }
    const std::string_view message = error.message ? error.message : "";
    failure = "libheif: " + std::string(message.substr(0, message.find_last_not_of(" \n") + 1));
    return true;
}

// The file's primary picture, with the context that owns it.
struct Primary {
    Context context;
    Handle handle;
};

std::optional<Primary> openPrimary(Bytes bytes, std::string& failure) {
    startLibheif();
    Primary primary{Context(heif_context_alloc()), nullptr};
    if (!primary.context) {
        failure = "libheif: no memory for a context";
        return std::nullopt;
    }
    // Grid tiles are decoded one after another on this thread.
    heif_context_set_max_decoding_threads(primary.context.get(), 0);
    // libheif's own limit is on each side (32768 by default); ours, on the area, is
    // checked once the file is read, so that a size claimed too large fails with the
    // same reason as in any other format. No side of an area within ours is longer.
    heif_context_set_maximum_image_size_limit(primary.context.get(), static_cast<int>(protocol::maxPixels));
    heif_image_handle* handle = nullptr;
    if (failed(heif_context_read_from_memory_without_copy(primary.context.get(), bytes.data(), bytes.size(), nullptr),
               failure) ||
        failed(heif_context_get_primary_image_handle(primary.context.get(), &handle), failure)) {
        return std::nullopt;
    }
    primary.handle.reset(handle);
    return primary;
}

// Both the coded size (ispe) and the size shown after a crop or turn are checked: an
// empty picture libheif reads without complaint is refused in its name.
bool claimRefused(const heif_image_handle* handle, std::string& failure) {
    for (const auto& [width, height] :
         {std::pair{heif_image_handle_get_ispe_width(handle), heif_image_handle_get_ispe_height(handle)},
          std::pair{heif_image_handle_get_width(handle), heif_image_handle_get_height(handle)}}) {
        const auto w = static_cast<std::uint64_t>(std::max(width, 0)), h = static_cast<std::uint64_t>(std::max(height, 0));
        if (w * h > protocol::maxPixels) {
            failure = protocol::overLimit(w, h);
            return true;
        }
        if (w * h == 0) {
            failure = "libheif reads its size as " + std::to_string(w) + "x" + std::to_string(h);
            return true;
        }
    }
    return false;
}

// The decoded picture must have the size the file declares: the coded data can be of
// another, which would otherwise be stretched to the declared one.
bool sizeDiffers(const heif_image_handle* handle, const heif_image* image, std::string& failure) {
    const int width = heif_image_get_width(image, heif_channel_interleaved);
    const int height = heif_image_get_height(image, heif_channel_interleaved);
    const int declaredWidth = heif_image_handle_get_width(handle), declaredHeight = heif_image_handle_get_height(handle);
    if (width == declaredWidth && height == declaredHeight) {
        return false;
    }
    failure = "libheif decoded " + std::to_string(width) + "x" + std::to_string(height) + " pixels where the file declares " +
              std::to_string(declaredWidth) + "x" + std::to_string(declaredHeight);
    return true;
}

// What libheif allocates while decoding (a grid's or an overlay's canvas, claimed
// apart from the primary picture's size) it checks against its limit: from here on
// our pixel limit where libheif limits the area (1.19 on), else each side to the
// primary picture's longest.
void limitCanvasesToTheClaim(const Primary& primary) {
#if LIBHEIF_HAVE_VERSION(1, 19, 0)
    heif_context_get_security_limits(primary.context.get())->max_image_size_pixels = protocol::maxPixels;
#else
    const heif_image_handle* handle = primary.handle.get();
    const int longestSide = std::max({heif_image_handle_get_ispe_width(handle), heif_image_handle_get_ispe_height(handle),
                                      heif_image_handle_get_width(handle), heif_image_handle_get_height(handle)});
    heif_context_set_maximum_image_size_limit(primary.context.get(), longestSide + 1);
#endif
}

unsigned channelsOf(const heif_image_handle* handle) { return heif_image_handle_has_alpha_channel(handle) ? 4 : 3; }

// The decoders asked for by name, AV1's libaom and our HEVC plugin. libheif passes
// over a name that has no decoder for the picture's coding (1.15) or refuses it as a
// plugin it cannot load (later versions): then the next is asked.
Image decodePixels(const heif_image_handle* handle, bool alpha, std::string& failure) {
    const std::unique_ptr<heif_decoding_options, OptionsFreer> options(heif_decoding_options_alloc());
    if (!options) {
        failure = "libheif: no memory for the decoding options";
        return nullptr;
    }
    options->convert_hdr_to_8bit = 1;
    heif_image* image = nullptr;
    heif_error decoded{};
    for (const char* decoder : {"aom", singleThreadedHevc().id_name}) {
        options->decoder_id = decoder;
        decoded = heif_decode_image(handle, &image, heif_colorspace_RGB,
                                    alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.get());
        if (decoded.code != heif_error_Plugin_loading_error) {
            break;
        }
    }
    return failed(decoded, failure) ? nullptr : Image(image);
}

// Red first and top row first into FreeImage's blue first and bottom row first.
Bitmap toBitmap(const heif_image* image, unsigned channels) {
    const int width = heif_image_get_width(image, heif_channel_interleaved);
    const int height = heif_image_get_height(image, heif_channel_interleaved);
    int stride = 0;
    const std::uint8_t* pixels = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    if (!pixels || width <= 0 || height <= 0) {
        return nullptr;
    }
    Bitmap bitmap(FreeImage_Allocate(width, height, static_cast<int>(channels * 8)));
    if (!bitmap) {
        return nullptr;
    }
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* source = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        BYTE* target = FreeImage_GetScanLine(bitmap.get(), height - 1 - y);
        for (int x = 0; x < width; ++x, source += channels, target += channels) {
            target[FI_RGBA_RED] = source[0];
            target[FI_RGBA_GREEN] = source[1];
            target[FI_RGBA_BLUE] = source[2];
            if (channels == 4) {
                target[FI_RGBA_ALPHA] = source[3];
            }
        }
    }
    return bitmap;
}

// An ICC profile in the file's colr box ('prof', or 'rICC' restricted); empty without
// one.
std::vector<unsigned char> iccProfileOf(const heif_image_handle* handle) {
    const std::size_t size = heif_image_handle_get_raw_color_profile_size(handle);
    if (size == 0 || size > maxProfileBytes) {
        return std::vector<unsigned char>(std::min(size, maxProfileBytes + 1));
    }
    std::vector<unsigned char> profile(size);
    if (heif_image_handle_get_raw_color_profile(handle, profile.data()).code != heif_error_Ok) {
        profile.clear();
    }
    return profile;
}

// The ICC profile where the file has one, else the one its nclx code points describe
// (libheif applied their matrix and range already, giving RGB); empty for sRGB, and
// where the code points cannot be converted, with why in `unusable`.
std::vector<unsigned char> colourProfileOf(const heif_image_handle* handle, std::string& unusable) {
    std::vector<unsigned char> icc = iccProfileOf(handle);
    heif_color_profile_nclx* read = nullptr;
    if (!icc.empty() || heif_image_handle_get_nclx_color_profile(handle, &read).code != heif_error_Ok) {
        return icc;
    }
    const std::unique_ptr<heif_color_profile_nclx, NclxFreer> nclx(read);
    return profileOfCodePoints(
        CodePoints{static_cast<unsigned>(nclx->color_primaries), static_cast<unsigned>(nclx->transfer_characteristics)},
        unusable);
}

} // namespace

void startLibheif() {
    static const bool started = [] {
        heif_init(nullptr);
        heif_register_decoder_plugin(&singleThreadedHevc());
        return true;
    }();
    (void)started;
}

std::optional<PictureHeader> readHeifHeader(Bytes bytes, std::string& failure) {
    const std::optional<Primary> primary = openPrimary(bytes, failure);
    if (!primary || claimRefused(primary->handle.get(), failure)) {
        return std::nullopt;
    }
    const heif_image_handle* handle = primary->handle.get();
    return PictureHeader{static_cast<unsigned>(heif_image_handle_get_width(handle)),
                         static_cast<unsigned>(heif_image_handle_get_height(handle)), channelsOf(handle)};
}

Bitmap loadHeif(Bytes bytes, std::string& failure) {
    const std::optional<Primary> primary = openPrimary(bytes, failure);
    if (!primary || claimRefused(primary->handle.get(), failure)) {
        return nullptr;
    }
    limitCanvasesToTheClaim(*primary);
    const unsigned channels = channelsOf(primary->handle.get());
    const Image image = decodePixels(primary->handle.get(), channels == 4, failure);
    if (!image || sizeDiffers(primary->handle.get(), image.get(), failure)) {
        return nullptr;
    }
    Bitmap bitmap = toBitmap(image.get(), channels);
    if (!bitmap) {
        failure = "libheif gave no pixels";
        return nullptr;
    }
    std::string unusable;
    attachProfile(bitmap.get(), colourProfileOf(primary->handle.get(), unusable));
    if (!unusable.empty()) {
        sayUnconverted(unusable);
    }
    return bitmap;
}

} // namespace decoder
