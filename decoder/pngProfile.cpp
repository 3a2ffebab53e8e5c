#include "pngProfile.h"

#include "codePoints.h"
#include "colour.h"
#include "littleCms.h"
#include "pngChunks.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace decoder {
namespace {

// The first chunk's data of the type, up to the first IDAT, where the format puts the
// colour chunks.
std::optional<std::span<const unsigned char>> chunkData(std::span<const unsigned char> png, std::string_view wanted) {
    std::optional<std::span<const unsigned char>> found;
    bool pastPixels = false;
    png::forEachChunk(png, [&](std::size_t at, std::size_t size) {
        const std::string_view type = png::typeOf(png, at);
        pastPixels = pastPixels || type == "IDAT";
        if (!found && !pastPixels && type == wanted) {
            found = png.subspan(at + png::dataAt, size - png::chunkOverhead);
        }
    });
    return found;
}

// As zlib's uncompress, stopping at `limit` bytes.
std::vector<unsigned char> inflated(std::span<const unsigned char> packed, std::size_t limit) {
    std::vector<unsigned char> result(std::min(limit, packed.size() * 4 + 4096));
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        return {};
    }
    stream.next_in = const_cast<unsigned char*>(packed.data());
    stream.avail_in = static_cast<uInt>(packed.size());
    int status = Z_OK;
    while (status == Z_OK) {
        if (stream.total_out == result.size()) {
            if (result.size() == limit) {
                break;
            }
            result.resize(std::min(limit, result.size() * 2));
        }
        stream.next_out = result.data() + stream.total_out;
        stream.avail_out = static_cast<uInt>(result.size() - stream.total_out);
        status = inflate(&stream, Z_NO_FLUSH);
    }
    result.resize(status == Z_OK || status == Z_STREAM_END ? stream.total_out : 0);
    inflateEnd(&stream);
    return result;
}

// cICP: colour primaries, transfer characteristics, matrix coefficients (0: RGB, the
// only one PNG holds) and the full-range flag, a byte each.
constexpr std::size_t cicpSize = 4;

std::vector<unsigned char> codePointProfile(std::span<const unsigned char> cicp, std::string& unusable) {
    if (cicp[2] != 0 || cicp[3] != 1) {
        unusable = "its code points give matrix coefficients " + std::to_string(cicp[2]) + " and full range " +
                   std::to_string(cicp[3]) + ", where a PNG holds full-range RGB";
        return {};
    }
    return profileOfCodePoints(CodePoints{cicp[0], cicp[1]}, unusable);
}

// A PNG's pixels are grey or RGB (a palette's too), never CMYK; the conversion takes a
// CMYK profile on RGB pixels for inks a decoder already turned to RGB (colour.h), so one
// in a PNG is refused here. The colour space is the ICC header's, at byte 16.
constexpr std::size_t iccColourSpaceAt = 16;

bool isForCmyk(std::span<const unsigned char> profile) {
    constexpr std::string_view cmyk = "CMYK";
    return profile.size() >= iccColourSpaceAt + cmyk.size() &&
           std::equal(cmyk.begin(), cmyk.end(), profile.begin() + iccColourSpaceAt);
}

std::vector<unsigned char> iccProfile(std::span<const unsigned char> iccp, std::string& unusable) {
    // A name of 1 to 79 bytes, its terminator, the compression method (0: zlib), the profile.
    const auto nameEnd = std::find(iccp.begin(), iccp.end(), 0);
    if (nameEnd == iccp.end() || iccp.end() - nameEnd < 2 || nameEnd[1] != 0) {
        unusable = "its iCCP chunk is malformed";
        return {};
    }
    std::vector<unsigned char> profile = inflated(std::span(nameEnd + 2, iccp.end()), maxProfileBytes + 1);
    if (profile.empty()) {
        unusable = "its iCCP chunk's compressed data is broken";
    } else if (isForCmyk(profile)) {
        unusable = "it is for CMYK pixels, a PNG's are grey or RGB";
        profile.clear();
    }
    return profile;
}

// gAMA: the exponent that encoded linear light, times 100000. cHRM: the white's and
// then red's, green's and blue's x and y, each times 100000. Both big-endian.
constexpr double pngFixedPoint = 100000;
constexpr std::size_t gamaSize = 4, chrmSize = 32;

// 1/2.2, which libpng takes for sRGB (with sRGB's primaries or none).
constexpr std::uint32_t srgbGama = 45455;

cmsCIExyY chromaticityAt(std::span<const unsigned char> chrm, std::size_t pair) {
    return {png::bigEndian32(chrm.data() + 8 * pair) / pngFixedPoint,
            png::bigEndian32(chrm.data() + 8 * pair + 4) / pngFixedPoint, 1};
}

struct Chromaticities {
    cmsCIExyY white = lcms::d65;
    cmsCIExyYTRIPLE primaries = lcms::srgbPrimaries;
};

Chromaticities chromaticitiesOf(std::span<const unsigned char> png) {
    const std::optional<std::span<const unsigned char>> chrm = chunkData(png, "cHRM");
    if (!chrm || chrm->size() != chrmSize) {
        return {};
    }
    return {chromaticityAt(*chrm, 0), {chromaticityAt(*chrm, 1), chromaticityAt(*chrm, 2), chromaticityAt(*chrm, 3)}};
}

// Within libpng's tolerance (0.001) of sRGB's.
bool areSrgbs(const Chromaticities& given) {
    const auto near = [](const cmsCIExyY& a, const cmsCIExyY& b) {
        return std::abs(a.x - b.x) <= 0.001 && std::abs(a.y - b.y) <= 0.001;
    };
    const cmsCIExyYTRIPLE& primaries = given.primaries;
    return near(given.white, lcms::d65) && near(primaries.Red, lcms::srgbPrimaries.Red) &&
           near(primaries.Green, lcms::srgbPrimaries.Green) && near(primaries.Blue, lcms::srgbPrimaries.Blue);
}

// Grey pixels get a grey profile (with D50 white, as sRGB's grey that they are
// converted to), colour ones an RGB profile of the chromaticities.
lcms::Profile profileOfCurve(cmsContext context, cmsToneCurve* curve, const Chromaticities& chromaticities,
                             PngPixels pixels) {
    if (pixels == PngPixels::grey) {
        return lcms::Profile(cmsCreateGrayProfileTHR(context, cmsD50_xyY(), curve));
    }
    cmsToneCurve* curves[] = {curve, curve, curve};
    return lcms::Profile(cmsCreateRGBProfileTHR(context, &chromaticities.white, &chromaticities.primaries, curves));
}

// The samples' colour space as gAMA (and cHRM) describe it; empty where that is sRGB,
// or without a valid gAMA.
std::vector<unsigned char> gammaProfile(std::span<const unsigned char> png, PngPixels pixels, std::string& unusable) {
    const std::optional<std::span<const unsigned char>> gama = chunkData(png, "gAMA");
    const std::uint32_t encoding = gama && gama->size() == gamaSize ? png::bigEndian32(gama->data()) : 0;
    const Chromaticities chromaticities = chromaticitiesOf(png);
    if (encoding == 0 || (encoding == srgbGama && areSrgbs(chromaticities))) {
        return {};
    }
    const lcms::Context context(cmsCreateContext(nullptr, nullptr));
    const cmsFloat64Number decoding[] = {pngFixedPoint / encoding};
    const lcms::ToneCurve curve(context ? cmsBuildParametricToneCurve(context.get(), lcms::powerCurve, decoding)
                                        : nullptr);
    const lcms::Profile profile(curve ? profileOfCurve(context.get(), curve.get(), chromaticities, pixels) : nullptr);
    std::vector<unsigned char> bytes = profile ? lcms::savedProfile(profile.get()) : std::vector<unsigned char>{};
    if (bytes.empty()) {
        unusable = "Little CMS could not make a profile of its gAMA and cHRM chunks";
    }
    return bytes;
}

} // namespace

// A cICP chunk takes precedence over iCCP, iCCP over sRGB, and sRGB over gAMA and
// cHRM, as the PNG format's third edition has it.
std::vector<unsigned char> pngColourProfile(std::span<const unsigned char> png, PngPixels pixels,
                                            std::string& unusable) {
    const std::optional<std::span<const unsigned char>> cicp = chunkData(png, "cICP");
    if (cicp && cicp->size() == cicpSize) {
        return codePointProfile(*cicp, unusable);
    }
    if (const std::optional<std::span<const unsigned char>> iccp = chunkData(png, "iCCP")) {
        return iccProfile(*iccp, unusable);
    }
    if (chunkData(png, "sRGB")) {
        return {};
    }
    return gammaProfile(png, pixels, unusable);
}

} // namespace decoder
