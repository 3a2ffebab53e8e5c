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

// Standard output takes a PNG.
inline constexpr OutputFormat standardOutputFormat{FIF_PNG, PNG_DEFAULT};

// The extensions, for help and reasons: ".png, .jpg, ...".
std::string outputExtensions();
