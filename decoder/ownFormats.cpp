/*
 * Works out whether a file is one of the three formats read outside FreeImage, then sends header
 * reads and full decodes to that format's reader. The bytes decide first: a HEIF brand in the ftyp
 * box, then the JPEG XL signature, then the PAM signature. The file name's extension counts only
 * when none of these match and FreeImage recognises nothing in the bytes either. readOwnHeader and
 * loadOwn switch on the enum, so their format should come from ownFormatOf.
 */
#include "ownFormats.h"

#include "heif.h"
#include "jxl.h"
#include "pam.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace decoder {
namespace {

// Reads the four bytes as one unsigned number, most significant first, as ISO base media box sizes
// are stored; the caller must make sure four bytes are present.
std::uint32_t bigEndian32(const unsigned char* bytes) {
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

// Brands match as exact, case-sensitive four-character codes.
constexpr std::array<std::string_view, 11> heifBrands{"heic", "heix", "hevc", "heim", "heis", "hevm",
                                                      "hevs", "mif1", "msf1", "avif", "avis"};

bool isHeifBrand(const unsigned char* brand) {
    const std::string_view fourcc(reinterpret_cast<const char*>(brand), 4);
    return std::find(heifBrands.begin(), heifBrands.end(), fourcc) != heifBrands.end();
}

// The file starts with an ftyp box whose major brand (at 8) or one of whose
// compatible brands (from 16 to the box's end) is a HEIF brand.
bool hasHeifBrand(Bytes bytes) {
    // In the ftyp box the size is at 0, the type at 4, the major brand at 8, the minor version at
    // 12 and the compatible brands from 16; requiring 16 bytes makes the major brand readable.
    constexpr std::size_t majorBrand = 8, compatibleBrands = 16;
    if (bytes.size() < compatibleBrands || std::string_view(reinterpret_cast<const char*>(&bytes[4]), 4) != "ftyp") {
        return false;
    }
    // The declared size is clamped to the bytes present. With a size of 24 in a 100-byte file,
    // only the brands at 16 and 20 are scanned; a size under 16 leaves none to scan.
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

// Only the name is lowered, so extensions must be written in lower case. Comparing from the end
// lets "photo.HEIC" match ".heic".
bool hasExtension(const std::string& name, std::string_view extension) {
    return name.size() >= extension.size() &&
           std::equal(extension.rbegin(), extension.rend(), name.rbegin(), [](char wanted, char given) {
               return wanted == std::tolower(static_cast<unsigned char>(given));
           });
}

bool hasAnyExtension(const std::string& name, std::initializer_list<std::string_view> extensions) {
    return std::any_of(extensions.begin(), extensions.end(),
                       [&](std::string_view extension) { return hasExtension(name, extension); });
}

std::optional<OwnFormat> ownFormatByExtension(const std::string& name) {
    if (hasAnyExtension(name, {".heic", ".heif", ".avif", ".hif"})) {
        return OwnFormat::heif;
    }
    if (hasExtension(name, ".jxl")) {
        return OwnFormat::jpegXl;
    }
    if (hasExtension(name, ".pam")) {
        return OwnFormat::pam;
    }
    return std::nullopt;
}

} // namespace

std::optional<OwnFormat> ownFormatOf(Bytes bytes, const std::string& name) {
    if (hasHeifBrand(bytes)) {
        return OwnFormat::heif;
    }
    if (hasJxlSignature(bytes)) {
        return OwnFormat::jpegXl;
    }
    if (hasPamSignature(bytes)) {
        return OwnFormat::pam;
    }
    // A PNG named .heic is a PNG: FreeImage's reading of the content comes first.
    const std::optional<OwnFormat> named = ownFormatByExtension(name);
    // An empty name leaves FreeImage only the bytes to judge by.
    return named && formatOf(bytes, "") == FIF_UNKNOWN ? named : std::nullopt;
}

std::optional<PictureHeader> readOwnHeader(OwnFormat format, Bytes bytes, std::string& failure) {
    switch (format) {
    case OwnFormat::heif: return readHeifHeader(bytes, failure);
    case OwnFormat::jpegXl: return readJxlHeader(bytes, failure);
    case OwnFormat::pam: return readPamHeader(bytes, failure);
    }
    // Reached only for a value outside the three enumerators, such as a cast integer.
    return std::nullopt;
}

Bitmap loadOwn(OwnFormat format, Bytes bytes, std::string& failure) {
    switch (format) {
    case OwnFormat::heif: return loadHeif(bytes, failure);
    case OwnFormat::jpegXl: return loadJxl(bytes, failure);
    case OwnFormat::pam: return decodePam(bytes, failure);
    }
    return nullptr;
}

} // namespace decoder
