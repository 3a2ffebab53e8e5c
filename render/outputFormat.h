// The formats a mosaic can be written in, chosen by the output name's extension
// among those FreeImage writes.
#pragma once

#include <FreeImage.h>

#include <optional>
#include <string>

struct OutputFormat {
    FREE_IMAGE_FORMAT format = FIF_PNG;
    int flags = 0; // FreeImage's save flags for it
};

// The format the name's extension (in any case) stands for; nullopt, with why in
// `why`, for an extension that names none this FreeImage writes.
std::optional<OutputFormat> outputFormatFor(const std::string& name, std::string& why);

// A JPEG's quality unless --quality asks for another; qualities run from 1 to highestQuality.
inline constexpr int defaultJpegQuality = 90;
inline constexpr int highestQuality = 100;

// The format at that quality: a JPEG's, or a lossy WebP's in place of the
// lossless one; nullopt for a format that has no quality.
std::optional<OutputFormat> atQuality(OutputFormat format, int quality);

// Standard output takes a PNG.
inline constexpr OutputFormat standardOutputFormat{FIF_PNG, PNG_DEFAULT};

// The extensions, for help and reasons: ".png, .jpg, ...".
std::string outputExtensions();
