#include "ownFormats.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace decoder {
namespace {

std::uint32_t bigEndian32(const unsigned char* bytes) {
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

constexpr std::array<std::string_view, 11> heifBrands{"heic", "heix", "hevc", "heim", "heis", "hevm",
                                                      "hevs", "mif1", "msf1", "avif", "avis"};

bool isHeifBrand(const unsigned char* brand) {
    const std::string_view fourcc(reinterpret_cast<const char*>(brand), 4);
    return std::find(heifBrands.begin(), heifBrands.end(), fourcc) != heifBrands.end();
}

// The file starts with an ftyp box whose major brand (at 8) or one of whose
// compatible brands (from 16 to the box's end) is a HEIF brand.
bool hasHeifBrand(Bytes bytes) {
    constexpr std::size_t majorBrand = 8, compatibleBrands = 16;
    if (bytes.size() < compatibleBrands || std::string_view(reinterpret_cast<const char*>(&bytes[4]), 4) != "ftyp") {
        return false;
    }
    const std::size_t boxEnd = std::min<std::size_t>(bigEndian32(bytes.data()), bytes.size());
    if (isHeifBrand(&bytes[majorBrand])) {
        return true;
    }
    for (std::size_t brand = compatibleBrands; brand + 4 <= boxEnd; brand += 4) {
        if (isHeifBrand(&bytes[brand])) {
            return true;
        }
    }
    return false;
}

std::string lowerExtension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

bool hasHeifExtension(const std::string& name) {
    const std::string extension = lowerExtension(name);
    return extension == "heic" || extension == "heif" || extension == "avif" || extension == "hif";
}

} // namespace

std::optional<OwnFormat> ownFormatOf(Bytes bytes, const std::string& name) {
    if (hasHeifBrand(bytes)) {
        return OwnFormat::heif;
    }
    // A PNG named .heic is a PNG: FreeImage's reading of the content comes first.
    if (hasHeifExtension(name) && formatOf(bytes, "") == FIF_UNKNOWN) {
        return OwnFormat::heif;
    }
    return std::nullopt;
}

} // namespace decoder
