/*
 * Maps an output name's extension, in any case, to a FreeImage format and its save flags through
 * one fixed table. It refuses a format this FreeImage cannot write at 24 bits, the depth the
 * mosaic is encoded at. atQuality puts a quality in place of the flags for JPEG and WebP only.
 * outputExtensions lists the table, in its order, for help and error text.
 */
#include "outputFormat.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

namespace {

struct Extension {
    const char* extension;
    OutputFormat format;
};

// Lossless WebP: the mosaic's flat tiles and fine lines stay exact and small; a
// JPEG's lines blur less at high quality.
constexpr std::array<Extension, 7> extensions{{{".png", {FIF_PNG, PNG_DEFAULT}},
                                               {".jpg", {FIF_JPEG, defaultJpegQuality}},
                                               {".jpeg", {FIF_JPEG, defaultJpegQuality}},
                                               {".webp", {FIF_WEBP, WEBP_LOSSLESS}},
                                               {".tif", {FIF_TIFF, TIFF_DEFAULT}},
                                               {".tiff", {FIF_TIFF, TIFF_DEFAULT}},
                                               {".bmp", {FIF_BMP, BMP_DEFAULT}}}};

// tolower takes the char as unsigned, so bytes above 127 are not passed as negative values.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

std::optional<OutputFormat> outputFormatFor(const std::string& name, std::string& why) {
    // 'Photo.JPG' gives '.JPG', which is lowered to '.jpg' and found; 'a.tar.png' gives '.png'; a
    // name without a dot gives empty.
    const std::string extension = std::filesystem::path(name).extension().string();
    const auto known = std::find_if(extensions.begin(), extensions.end(),
                                    [&](const Extension& e) { return lowered(extension) == e.extension; });
    if (known == extensions.end()) {
        why = (extension.empty() ? std::string("it has no extension") : "'" + extension + "' is no format written here") +
              " (one of " + outputExtensions() + ")";
        return std::nullopt;
    }
    if (!FreeImage_FIFSupportsWriting(known->format.format) ||
        !FreeImage_FIFSupportsExportBPP(known->format.format, 24)) {
        why = "this FreeImage does not write " + extension + " files";
        return std::nullopt;
    }
    return known->format;
}

// FreeImage takes a JPEG's or a lossy WebP's quality as the save flags themselves.
std::optional<OutputFormat> atQuality(OutputFormat format, int quality) {
    // The quality, 1 to 100, becomes the save flags whole.
    if (format.format != FIF_JPEG && format.format != FIF_WEBP) {
        return std::nullopt;
    }
    return OutputFormat{format.format, quality};
}

std::string outputExtensions() {
    std::string list;
    for (const Extension& e : extensions) {
        list += (list.empty() ? "" : ", ") + std::string(e.extension);
    }
    return list;
}
