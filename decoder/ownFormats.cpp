#include "ownFormats.h"

#include "pam.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace decoder {
namespace {

bool hasExtension(const std::string& name, std::string_view extension) {
    return name.size() >= extension.size() &&
           std::equal(extension.rbegin(), extension.rend(), name.rbegin(), [](char wanted, char given) {
               return wanted == std::tolower(static_cast<unsigned char>(given));
           });
}

} // namespace

std::optional<OwnFormat> ownFormatOf(Bytes bytes, const std::string& name) {
    if (hasPamSignature(bytes) || (hasExtension(name, ".pam") && formatOf(bytes, "") == FIF_UNKNOWN)) {
        return OwnFormat::pam;
    }
    return std::nullopt;
}

} // namespace decoder
