#include "ownFormats.h"

#include "jxl.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace decoder {
namespace {

bool hasExtension(const std::string& name, std::string_view extension) {
    return name.size() > extension.size() &&
           std::equal(extension.rbegin(), extension.rend(), name.rbegin(), [](char wanted, char given) {
               return wanted == std::tolower(static_cast<unsigned char>(given));
           });
}

std::optional<OwnFormat> ownFormatByExtension(const std::string& name) {
    if (hasExtension(name, ".jxl")) {
        return OwnFormat::jpegXl;
    }
    return std::nullopt;
}

} // namespace

std::optional<OwnFormat> ownFormatOf(Bytes bytes, const std::string& name) {
    if (hasJxlSignature(bytes)) {
        return OwnFormat::jpegXl;
    }
    const std::optional<OwnFormat> named = ownFormatByExtension(name);
    return named && formatOf(bytes, "") == FIF_UNKNOWN ? named : std::nullopt;
}

std::optional<PictureHeader> readOwnHeader(OwnFormat format, Bytes bytes, std::string& failure) {
    switch (format) {
    case OwnFormat::jpegXl: return readJxlHeader(bytes, failure);
    }
    return std::nullopt;
}

Bitmap loadOwn(OwnFormat format, Bytes bytes, std::string& failure) {
    switch (format) {
    case OwnFormat::jpegXl: return loadJxl(bytes, failure);
    }
    return nullptr;
}

} // namespace decoder
