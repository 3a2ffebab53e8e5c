#include "jpegRows.h"

#include "colour.h"
#include "protocol.h"
#include "reduction.h"

// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace decoder {
namespace {

constexpr int exifMarker = JPEG_APP0 + 1;
constexpr int iccMarker = JPEG_APP0 + 2;
constexpr unsigned maxMarkerLength = 0xffff;

// libjpeg's fatal errors jump back to the step that was running (which then says
// it failed); its warnings go where FreeImage's messages go, as FreeImage's own
// JPEG reader sends them.
struct ErrorJump {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] void jumpBack(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorJump*>(info->err)->jump, 1); }

void passOnWarning(j_common_ptr info) {
    char text[JMSG_LENGTH_MAX] = {};
    info->err->format_message(info, text);
    FreeImage_OutputMessageProc(FIF_JPEG, "%s", text);
}

// Each step that calls libjpeg sets the jump first and holds nothing with a destructor:
// a jump back skips only libjpeg's own frames.
struct Decompressor {
    jpeg_decompress_struct info{};
    ErrorJump errors{};

    Decompressor() {
        info.err = jpeg_std_error(&errors.manager);
        errors.manager.error_exit = jumpBack;
        errors.manager.output_message = passOnWarning;
    }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
    ~Decompressor() { jpeg_destroy_decompress(&info); } // safe on a struct never created
};

bool readMarkers(Decompressor& jpeg, Bytes bytes) {
    if (setjmp(jpeg.errors.jump)) {
        return false;
    }
    jpeg_create_decompress(&jpeg.info);
    jpeg_mem_src(&jpeg.info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_save_markers(&jpeg.info, exifMarker, maxMarkerLength);
    jpeg_save_markers(&jpeg.info, iccMarker, maxMarkerLength);
    return jpeg_read_header(&jpeg.info, TRUE) == JPEG_HEADER_OK;
}

// --- Exif orientation ---------------------------------------------------------------

// Reads the Exif block's TIFF structure in its own byte order; 0 past the end.
class ExifBytes {
public:
    ExifBytes(const unsigned char* data, std::size_t size) : data(data), size(size) {}

    bool bigEndian() const { return size >= 2 && data[0] == 'M' && data[1] == 'M'; }
    bool littleEndian() const { return size >= 2 && data[0] == 'I' && data[1] == 'I'; }
    unsigned u16(std::size_t at) const {
        if (at > size || size - at < 2) {
            return 0;
        }
        return bigEndian() ? data[at] << 8 | data[at + 1] : data[at] | data[at + 1] << 8;
    }
    std::uint32_t u32(std::size_t at) const {
        const std::uint32_t first = u16(at), second = u16(at + 2);
        return bigEndian() ? first << 16 | second : second << 16 | first;
    }
    std::size_t length() const { return size; }

private:
    const unsigned char* data;
    std::size_t size;
};

constexpr unsigned char exifSignature[] = {'E', 'x', 'i', 'f', 0, 0};
constexpr unsigned orientationTag = 0x0112;
constexpr unsigned shortType = 3;
constexpr std::size_t ifdEntrySize = 12;

// The Orientation tag of the first directory (1 to 8), 1 where there is none. Only a
// single SHORT counts, as FreeImage reads it.
unsigned orientationIn(const unsigned char* data, std::size_t size) {
    if (size < sizeof exifSignature || std::memcmp(data, exifSignature, sizeof exifSignature) != 0) {
        return 1;
    }
    const ExifBytes exif(data + sizeof exifSignature, size - sizeof exifSignature);
    if (!exif.bigEndian() && !exif.littleEndian()) {
        return 1;
    }
    const std::size_t directory = exif.u32(4);
    if (directory >= exif.length()) {
        return 1;
    }
    const unsigned entries = exif.u16(directory);
    for (unsigned k = 0; k < entries; ++k) {
        const std::size_t entry = directory + 2 + ifdEntrySize * k;
        if (entry + ifdEntrySize > exif.length()) {
            break;
        }
        if (exif.u16(entry) == orientationTag) {
            const unsigned value = exif.u16(entry + 8);
            const bool single = exif.u16(entry + 2) == shortType && exif.u32(entry + 4) == 1;
            return single && value >= 1 && value <= 8 ? value : 1;
        }
    }
    return 1;
}

unsigned orientationOf(const jpeg_decompress_struct& info) {
    for (jpeg_saved_marker_ptr marker = info.marker_list; marker; marker = marker->next) {
        if (marker->marker == exifMarker && marker->data_length >= sizeof exifSignature &&
            std::memcmp(marker->data, exifSignature, sizeof exifSignature) == 0) {
            return orientationIn(marker->data, marker->data_length);
        }
    }
    return 1;
}

// Orientations 5 to 8 turn the picture a quarter.
bool turnsAQuarter(unsigned orientation) { return orientation >= 5; }

// As FreeImage's JPEG reader orients a picture.
Bitmap oriented(Bitmap bitmap, unsigned orientation) {
    const auto turned = [&](double degrees) { return Bitmap(FreeImage_Rotate(bitmap.get(), degrees)); };
    Bitmap result;
    switch (orientation) {
    case 2: FreeImage_FlipHorizontal(bitmap.get()); return bitmap;
    case 3: return turned(180);
    case 4: FreeImage_FlipVertical(bitmap.get()); return bitmap;
    case 5: result = turned(90); break;
    case 6: return turned(-90);
    case 7: result = turned(-90); break;
    case 8: return turned(90);
    default: return bitmap;
    }
    if (result) {
        FreeImage_FlipVertical(result.get());
    }
    return result;
}

// --- Decoding ----------------------------------------------------------------------

bool isCmyk(const jpeg_decompress_struct& info) {
    return info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
}

unsigned channelsOf(const jpeg_decompress_struct& info) { return info.num_components == 1 ? 1 : 3; }

bool readable(const jpeg_decompress_struct& info) {
    return info.num_components == 1 || info.num_components == 3 || (info.num_components == 4 && isCmyk(info));
}

// The largest reduction whose sides (libjpeg rounds them up) still cover the size.
unsigned dctDenominator(unsigned fullWidth, unsigned fullHeight, unsigned width, unsigned height) {
    if (width == 0) {
        return 1;
    }
    for (const unsigned denominator : {8u, 4u, 2u}) {
        if ((fullWidth + denominator - 1) / denominator >= width &&
            (fullHeight + denominator - 1) / denominator >= height) {
            return denominator;
        }
    }
    return 1;
}

bool prepareScale(Decompressor& jpeg, unsigned denominator) {
    if (setjmp(jpeg.errors.jump)) {
        return false;
    }
    jpeg_decompress_struct& info = jpeg.info;
    info.scale_num = 1;
    info.scale_denom = denominator;
    info.dct_method = JDCT_ISLOW;
    info.out_color_space = info.num_components == 1 ? JCS_GRAYSCALE : isCmyk(info) ? JCS_CMYK : JCS_EXT_BGR;
    jpeg_calc_output_dimensions(&info);
    return true;
}

// FreeImage takes CMYK as Adobe stores it, every ink inverted: the colour is the ink
// times the black, both as stored.
void cmykToBgr(const unsigned char* cmyk, unsigned char* target, unsigned width) {
    for (unsigned x = 0; x < width; ++x, cmyk += 4, target += 3) {
        const unsigned black = cmyk[3];
        target[FI_RGBA_RED] = static_cast<unsigned char>(cmyk[0] * black / 255);
        target[FI_RGBA_GREEN] = static_cast<unsigned char>(cmyk[1] * black / 255);
        target[FI_RGBA_BLUE] = static_cast<unsigned char>(cmyk[2] * black / 255);
    }
}

bool decodeRows(Decompressor& jpeg, RowReduction& reduction, unsigned char* row, unsigned char* converted) {
    if (setjmp(jpeg.errors.jump)) {
        return false;
    }
    jpeg_decompress_struct& info = jpeg.info;
    jpeg_start_decompress(&info);
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[] = {row};
        if (jpeg_read_scanlines(&info, rows, 1) != 1) {
            return false;
        }
        if (info.out_color_space == JCS_CMYK) {
            cmykToBgr(row, converted, info.output_width);
        }
        reduction.addRow(info.out_color_space == JCS_CMYK ? converted : row);
    }
    jpeg_finish_decompress(&info);
    return true;
}

struct FreeWithFree {
    void operator()(JOCTET* bytes) const { std::free(bytes); }
};
using ProfileBytes = std::unique_ptr<JOCTET, FreeWithFree>;

// The colour profile gathered from the APP2 markers in their sequence; libjpeg warns
// of a broken sequence and gives none.
ProfileBytes readProfile(Decompressor& jpeg, unsigned& size) {
    size = 0;
    if (setjmp(jpeg.errors.jump)) { // only when called out of turn
        size = 0;
        return nullptr;
    }
    JOCTET* bytes = nullptr;
    jpeg_read_icc_profile(&jpeg.info, &bytes, &size);
    return ProfileBytes(bytes);
}

} // namespace

std::optional<PictureHeader> readJpegHeader(Bytes bytes) {
    Decompressor jpeg;
    if (!readMarkers(jpeg, bytes) || !readable(jpeg.info)) {
        return std::nullopt;
    }
    const bool turned = turnsAQuarter(orientationOf(jpeg.info));
    const unsigned width = jpeg.info.image_width, height = jpeg.info.image_height;
    return PictureHeader{turned ? height : width, turned ? width : height, channelsOf(jpeg.info)};
}

std::optional<Bitmap> decodeJpegRows(Bytes bytes, unsigned width, unsigned height) {
    Decompressor jpeg;
    if (!readMarkers(jpeg, bytes) || !readable(jpeg.info)) {
        return std::nullopt;
    }
    const unsigned orientation = orientationOf(jpeg.info);
    if (turnsAQuarter(orientation)) { // rescaled as stored, turned once small
        std::swap(width, height);
    }
    const unsigned fullWidth = jpeg.info.image_width, fullHeight = jpeg.info.image_height;
    if (!prepareScale(jpeg, dctDenominator(fullWidth, fullHeight, width, height))) {
        return std::nullopt;
    }
    unsigned profileSize = 0; // read while the markers are kept: finishing frees them
    const ProfileBytes profile = readProfile(jpeg, profileSize);
    const unsigned scaledWidth = jpeg.info.output_width, scaledHeight = jpeg.info.output_height;
    const unsigned channels = channelsOf(jpeg.info);
    const double denominator = jpeg.info.scale_denom;
    RowReduction reduction(scaledWidth, scaledHeight, channels, width == 0 ? scaledWidth : width,
                           width == 0 ? scaledHeight : height, {fullWidth / denominator, fullHeight / denominator});
    std::vector<unsigned char> row(std::size_t{scaledWidth} * static_cast<unsigned>(jpeg.info.output_components));
    std::vector<unsigned char> converted(std::size_t{scaledWidth} * channels);
    if (!reduction.target() || !decodeRows(jpeg, reduction, row.data(), converted.data())) {
        return std::nullopt;
    }
    Bitmap bitmap = oriented(reduction.finish(), orientation);
    if (bitmap && profile) {
        attachProfile(bitmap.get(), std::span(profile.get(), profileSize));
    }
    return bitmap;
}

} // namespace decoder
