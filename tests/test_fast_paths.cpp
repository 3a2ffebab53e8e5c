// Our own JPEG, PNG and TIFF readers (row by row into the rescale) against FreeImage's
// whole decode and bicubic rescale, on fixtures written here with libjpeg, libpng and libtiff: at the
// picture's own size (or a DCT scale of a JPEG) the same bytes, rescaled the same
// block means within a level; and the same header as FreeImage's.
#include "decode.h"
#include "fastPaths.h"
#include "pngProfile.h"
#include "protocol.h"

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>

// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Smooth shading, edges and a little grain, as a photograph has; channel c of (x, y).
int photoLevel(unsigned x, unsigned y, unsigned c, unsigned width, unsigned height) {
    // u and v run from 0 toward 1 across the width and height, so the ramps below span the same
    // range whatever the picture's size.
    const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
    // The phase offset by c makes each channel's wave differ, so the channels of a pixel never all
    // agree.
    const double wave = std::sin(x * 0.021 + c) * std::cos(y * 0.017 - c);
    // Blocks of 97 by 61 pixels are lifted by 40 on every third diagonal band, giving hard edges
    // that resampling and DCT coding must both keep.
    const double edge = ((x / 97 + y / 61) % 3 == 0) ? 40 : 0;
    // The grain is 0 to 16 and is centred by the -8 below, so it moves a level by at most 8 either
    // way.
    const unsigned grain = (x * 7919u + y * 104729u + c * 31u) % 17;
    // Only channel 0 gets the horizontal ramp and only channel 1 the vertical one. At (0, 0),
    // channel 0 has wave 0, edge 40 and grain 0, giving 60 + 40 - 8 = 92. The clamp keeps every
    // result a valid 8-bit level.
    return std::clamp(static_cast<int>(60 + 90 * u * (c == 0) + 90 * v * (c == 1) + 50 * wave + edge) + int(grain) - 8,
                      0, 255);
}

// --- PNG fixtures, written with libpng -------------------------------------------------

struct PngKind {
    // One of libpng's PNG_COLOR_TYPE_* values, passed straight to png_set_IHDR.
    int colourType;
    // Bits per sample: 1, 2, 4, 8 or 16, as the colour type allows.
    int depth;
    bool transparency = false; // a tRNS chunk
    bool interlaced = false;
    bool text = false;       // tEXt before the pixels and zTXt after them
    // Only read where colourType is a palette; otherwise the palette below is coloured.
    bool greyRamp = false;   // a palette of 256 greys in order
    // Zero or less writes no gAMA chunk at all.
    double gamma = 0;        // a gAMA chunk of that gamma
};

// libpng's write callback: it finds the output vector through the io pointer set by
// png_set_write_fn and appends each chunk of bytes as libpng produces them.
void appendToBytes(png_structp png, png_bytep data, std::size_t length) {
    auto* bytes = static_cast<Bytes*>(png_get_io_ptr(png));
    bytes->insert(bytes->end(), data, data + length);
}

// Samples per pixel for a PNG colour type; RGB with alpha falls to the default of 4.
unsigned samplesOf(int colourType) {
    switch (colourType) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    default: return 4;
    }
}

// A sample of `depth` bits from a level; palettes take the level's top bits as index.
unsigned sampleOf(int level, int depth, unsigned x, unsigned y) {
    // Sixteen-bit samples spread the 8-bit level over the whole range (level 100 at x 3, y 4 gives
    // 25700 + 7 = 25707). The added position term makes the low byte matter, so a reader that
    // drops it shows up.
    if (depth == 16) {
        return static_cast<unsigned>(level) * 257 + (x + y) % 200; // the low byte varies too
    }
    // For 8 bits this is the level itself; for 4 bits level 200 gives 12.
    return static_cast<unsigned>(level) >> (8 - depth);
}

// A PNG written by libpng: `write` gives the header and chunks and writes the rows.
template <typename Write>
Bytes writtenPng(Write write) {
    // Collects every byte libpng writes; it stays empty if libpng fails before writing.
    Bytes bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by longjmp to here; the structures are freed and an empty vector is
    // returned, which the tests treat as a failed fixture.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    // No FILE is used, so the flush callback is null and the bytes land only in `bytes`.
    png_set_write_fn(png, &bytes, appendToBytes, nullptr);
    // The callback must set IHDR, write the info and write every row before png_write_end closes
    // the stream.
    write(png, info);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

// Writes one PngKind: header and chunks first, then every row, then (for `text`) a chunk that
// png_write_end places after the image data.
void writeKind(png_structp png, png_infop info, const PngKind& kind, unsigned width, unsigned height) {
    png_set_IHDR(png, info, width, height, kind.depth, kind.colourType,
                 kind.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> palette;
    std::vector<png_byte> alphas;
    if (kind.colourType == PNG_COLOR_TYPE_PALETTE) {
        // A palette has 2^depth entries, so every index a sample can hold is valid.
        for (int i = 0; i < (1 << kind.depth); ++i) {
            // Spreads the indices evenly over 0 to 255: at depth 2, index 1 gives level 85.
            const int level = i * 255 / ((1 << kind.depth) - 1);
            palette.push_back(kind.greyRamp ? png_color{png_byte(i), png_byte(i), png_byte(i)}
                                            : png_color{png_byte(level), png_byte(255 - level), png_byte(level / 2)});
            // These alphas are only used for a palette's tRNS. Index 1 gets 255 - 7 = 248, and the
            // mod keeps larger indices from going below zero.
            alphas.push_back(static_cast<png_byte>(255 - i * 7 % 256));
        }
        png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    }
    if (kind.transparency) {
        png_color_16 colour{};
        // For grey and RGB, tRNS marks one colour as transparent: grey level 120, or red at level
        // 120 with green and blue at 0, at the file's bit depth.
        colour.gray = colour.red = static_cast<png_uint_16>(sampleOf(120, kind.depth, 0, 0));
        // For a palette, only the first half of the entries get an alpha. For other types the
        // vector is empty, so the count is 0 and only the colour above counts.
        png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size() / 2), &colour);
    }
    if (kind.gamma > 0) {
        png_set_gAMA(png, info, kind.gamma);
    }
    png_text early{PNG_TEXT_COMPRESSION_NONE, const_cast<char*>("Comment"), const_cast<char*>("before"), 6, 0,
                   nullptr, nullptr};
    if (kind.text) {
        png_set_text(png, info, &early, 1);
    }
    // The header and the chunks before the pixels are written here, so the gAMA and early text
    // must already be set.
    png_write_info(png, info);
    if (kind.depth == 16) {
        png_set_swap(png); // the rows below hold native 16-bit samples
    }
    const unsigned samples = samplesOf(kind.colourType);
    const unsigned bytesPerSample = kind.depth == 16 ? 2 : 1;
    std::vector<png_byte> row(static_cast<std::size_t>(width) * samples * bytesPerSample);
    // For Adam7 this returns the number of passes, and every row is written once per pass; libpng
    // picks out each pass's pixels from the full rows. Without interlacing it returns 1.
    const int passes = png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; ++pass) {
        for (unsigned y = 0; y < height; ++y) {
            // Packed depths OR bits into the row, so each row must start from zero or the previous
            // row's bits would remain.
            std::fill(row.begin(), row.end(), 0);
            for (unsigned x = 0; x < width; ++x) {
                for (unsigned s = 0; s < samples; ++s) {
                    const unsigned value = sampleOf(photoLevel(x, y, s, width, height), kind.depth, x, y);
                    const std::size_t at = static_cast<std::size_t>(x) * samples + s;
                    if (kind.depth == 16) {
                        reinterpret_cast<png_uint_16*>(row.data())[at] = static_cast<png_uint_16>(value);
                    } else if (kind.depth == 8) {
                        row[at] = static_cast<png_byte>(value);
                    } else { // packed, leftmost pixel in the high bits
                        const unsigned perByte = 8 / kind.depth;
                        // At depth 2, four samples share a byte: sample 5 goes to byte 1 at shift
                        // 8 - 2 * 2 = 4, its second slot from the left.
                        row[at / perByte] |= static_cast<png_byte>(value << (8 - kind.depth * (1 + at % perByte)));
                    }
                }
            }
            png_write_row(png, row.data());
        }
    }
    // Set after the rows, so png_write_end writes this compressed text after the image data.
    png_text late{PNG_TEXT_COMPRESSION_zTXt, const_cast<char*>("Comment"), const_cast<char*>("after the pixels"), 0,
                  0, nullptr, nullptr};
    if (kind.text) {
        png_set_text(png, info, &late, 1);
    }
}

// A whole PNG of the given kind and size, or an empty vector if libpng failed.
Bytes pngFile(const PngKind& kind, unsigned width, unsigned height) {
    return writtenPng([&](png_structp png, png_infop info) { writeKind(png, info, kind, width, height); });
}

// --- JPEG fixtures, written with libjpeg -----------------------------------------------

struct JpegKind {
    // The in-memory colour space of the rows given to libjpeg; CMYK rows carry four samples and
    // the others one or three.
    J_COLOR_SPACE space = JCS_RGB; // JCS_GRAYSCALE, JCS_RGB or JCS_CMYK (written with Adobe's marker)
    bool progressive = false;
    // Left true, libjpeg's defaults are used; false sets every component's sampling factors to 1.
    bool subsampled = true; // 4:2:0, else 4:4:4
    unsigned orientation = 0; // an Exif block with that orientation; 0: none
    Bytes profile{};          // a colour profile in APP2 markers; empty: none
};

// An Exif block (big-endian) whose one tag is Orientation.
Bytes exifOrientation(unsigned orientation) {
    return {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 0x2a, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0,
            static_cast<unsigned char>(orientation), 0, 0, 0, 0, 0, 0};
}

// Encodes the photoLevel picture at quality 90 into a memory buffer and returns a copy of it.
Bytes jpegFile(const JpegKind& kind, unsigned width, unsigned height) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* data = nullptr;
    unsigned long size = 0;
    // libjpeg allocates and grows `data` as it writes, and `size` holds the final length after
    // jpeg_finish_compress.
    jpeg_mem_dest(&info, &data, &size);
    info.image_width = width;
    info.image_height = height;
    // The number of samples per row pixel must match the colour space, or the rows below would be
    // read with the wrong stride.
    info.input_components = kind.space == JCS_GRAYSCALE ? 1 : kind.space == JCS_CMYK ? 4 : 3;
    info.in_color_space = kind.space;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    if (!kind.subsampled) {
        for (int c = 0; c < info.num_components; ++c) {
            // All factors equal to 1 codes the chroma at full resolution, that is 4:4:4.
            info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
        }
    }
    if (kind.progressive) {
        jpeg_simple_progression(&info);
    }
    // Markers can only be written between jpeg_start_compress and the first scanline, so the
    // profile and Exif come right after the start.
    jpeg_start_compress(&info, TRUE);
    if (!kind.profile.empty()) {
        // libjpeg splits a long profile over as many APP2 markers as it needs.
        jpeg_write_icc_profile(&info, kind.profile.data(), static_cast<unsigned>(kind.profile.size()));
    }
    if (kind.orientation != 0) {
        const Bytes exif = exifOrientation(kind.orientation);
        // APP1 is the marker that holds Exif.
        jpeg_write_marker(&info, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
    }
    const auto components = static_cast<unsigned>(info.input_components);
    std::vector<unsigned char> row(static_cast<std::size_t>(width) * components);
    // next_scanline advances by one per jpeg_write_scanlines call and serves as the row's y.
    while (info.next_scanline < height) {
        for (unsigned x = 0; x < width; ++x) {
            for (unsigned c = 0; c < components; ++c) {
                row[x * components + c] = static_cast<unsigned char>(photoLevel(x, info.next_scanline, c, width, height));
            }
        }
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    // Copied out before the buffer libjpeg allocated is freed.
    Bytes bytes(data, data + size);
    std::free(data);
    jpeg_destroy_compress(&info);
    return bytes;
}

// --- TIFF fixtures, written with libtiff -----------------------------------------------

struct TiffKind {
    // Colour samples follow from this: 3 for RGB, 4 for separated, and 1 otherwise.
    unsigned photometric = PHOTOMETRIC_RGB;
    // A count above the photometric's colour samples makes the last sample an extra one of type
    // `extra`.
    unsigned samples = 3; // past the colours, one extra sample
    // Either 8 or 16; storedRegion writes bits / 8 bytes per sample.
    unsigned bits = 8;
    unsigned compression = COMPRESSION_NONE; // LZW and deflate with the horizontal predictor
    // A non-zero side also makes the writer work tile by tile rather than row by row.
    unsigned tileSide = 0;                   // tiles of that side; 0: strips
    // 0 writes the whole height as one strip.
    unsigned rowsPerStrip = 7;               // 0: one strip, read a row at a time where over 4 MiB
    unsigned extra = EXTRASAMPLE_UNASSALPHA;
    unsigned orientation = ORIENTATION_TOPLEFT;
    // With separate planes, each sample is written as its own plane, one after another.
    unsigned planar = PLANARCONFIG_CONTIG;
    Bytes profile{}; // embedded as TIFFTAG_ICCPROFILE; empty: none
};

// The colour samples a photometric takes, used to tell whether the last sample is an extra one.
unsigned colourSamples(unsigned photometric) {
    return photometric == PHOTOMETRIC_RGB ? 3 : photometric == PHOTOMETRIC_SEPARATED ? 4 : 1;
}

// Sample s of every pixel, interleaved, top row first, in native 16 or 8 bits.
std::vector<std::uint16_t> tiffSamples(const TiffKind& kind, unsigned width, unsigned height) {
    // Every sample is kept as 16 bits even at 8 bits per sample, so one buffer serves both depths.
    std::vector<std::uint16_t> samples(std::size_t{width} * height * kind.samples);
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            for (unsigned s = 0; s < kind.samples; ++s) {
                const int level = photoLevel(x, y, s, width, height);
                samples[(std::size_t{y} * width + x) * kind.samples + s] =
                    static_cast<std::uint16_t>(sampleOf(level, static_cast<int>(kind.bits), x, y));
            }
        }
    }
    return samples;
}

// The samples of rows [top, top + rows) and columns [left, left + columns) of sample
// plane `plane` (every sample where interleaved), zero past the picture, as stored.
Bytes storedRegion(const std::vector<std::uint16_t>& samples, const TiffKind& kind, unsigned width, unsigned height,
                   unsigned left, unsigned top, unsigned columns, unsigned rows, int plane) {
    // Interleaved storage copies all samples of a pixel; a separate plane copies just sample
    // `plane`.
    const unsigned perPixel = plane < 0 ? kind.samples : 1;
    const std::size_t sampleBytes = kind.bits / 8;
    // Zero-filled first, so the parts of an edge tile past the picture stay zero. At width 37 with
    // side 16, the tile at left 32 holds 5 real columns and 11 zero ones.
    Bytes region(std::size_t{columns} * rows * perPixel * sampleBytes, 0);
    // Both bounds are checked, which stops the copy at the end of the region and at the picture's
    // edge.
    for (unsigned y = 0; y < rows && top + y < height; ++y) {
        for (unsigned x = 0; x < columns && left + x < width; ++x) {
            for (unsigned s = 0; s < perPixel; ++s) {
                const std::uint16_t value =
                    samples[(std::size_t{top + y} * width + left + x) * kind.samples + (plane < 0 ? s : unsigned(plane))];
                // The offset within the region is in its own columns, not the picture's width.
                unsigned char* at = region.data() + ((std::size_t{y} * columns + x) * perPixel + s) * sampleBytes;
                if (sampleBytes == 2) {
                    // Copied in native byte order, which is the order libtiff takes its buffers
                    // in.
                    std::memcpy(at, &value, 2);
                } else {
                    *at = static_cast<unsigned char>(value);
                }
            }
        }
    }
    return region;
}

// The tags must be set before the first pixels are written, since libtiff fixes the layout from
// them.
void writeTiffFields(TIFF* tiff, const TiffKind& kind, unsigned width, unsigned height) {
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, kind.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, kind.samples);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, kind.photometric);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, kind.planar);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, kind.orientation);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, kind.compression);
    // The horizontal predictor is only set with LZW or deflate, the two codecs that use it here.
    if (kind.compression == COMPRESSION_LZW || kind.compression == COMPRESSION_ADOBE_DEFLATE) {
        TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    }
    if (kind.samples > colourSamples(kind.photometric)) {
        const std::uint16_t extra = static_cast<std::uint16_t>(kind.extra);
        // EXTRASAMPLES takes a count and an array; one extra sample is written, of the kind's
        // type.
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (!kind.profile.empty()) {
        TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(kind.profile.size()), kind.profile.data());
    }
    if (kind.tileSide != 0) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, kind.tileSide);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, kind.tileSide);
    } else {
        // A rowsPerStrip of 0 becomes the full height, so the picture is one strip.
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, kind.rowsPerStrip != 0 ? kind.rowsPerStrip : height);
    }
}

// Writes every sample plane in turn (one pass when interleaved), tile by tile or row by row.
void writeTiffPixels(TIFF* tiff, const TiffKind& kind, unsigned width, unsigned height) {
    const std::vector<std::uint16_t> samples = tiffSamples(kind, width, height);
    const int planes = kind.planar == PLANARCONFIG_CONTIG ? 1 : static_cast<int>(kind.samples);
    for (int p = 0; p < planes; ++p) {
        const int plane = kind.planar == PLANARCONFIG_CONTIG ? -1 : p;
        const unsigned side = kind.tileSide;
        // With strips, `top` steps one row at a time and the inner loop runs once over the whole
        // width.
        for (unsigned top = 0; top < height; top += side ? side : 1) {
            // With tiles, `left` steps a tile at a time. With strips, the step of the full width
            // makes one pass.
            for (unsigned left = 0; left < width; left += side ? side : width) {
                Bytes region = storedRegion(samples, kind, width, height, left, top, side ? side : width,
                                            side ? side : 1, plane);
                const auto sample = static_cast<std::uint16_t>(p);
                if (side != 0) {
                    // TIFFComputeTile turns the tile's corner and plane into the tile number; each
                    // tile buffer holds a full side by side, padded as storedRegion pads it.
                    TIFFWriteEncodedTile(tiff, TIFFComputeTile(tiff, left, top, 0, sample), region.data(),
                                         static_cast<tmsize_t>(region.size()));
                } else {
                    // Rows must go in increasing order within each plane, which the loop on `top`
                    // keeps.
                    TIFFWriteScanline(tiff, region.data(), top, sample);
                }
            }
        }
    }
}

// Writes the TIFF to a temporary file through libtiff, then reads the whole file back as bytes.
// The result is empty if the file cannot be opened.
Bytes tiffFile(const TiffKind& kind, unsigned width, unsigned height) {
    FILE* file = std::tmpfile();
    // libtiff gets a duplicate descriptor, so TIFFClose closes only the duplicate and `file` stays
    // open for reading back.
    TIFF* tiff = file ? TIFFFdOpen(dup(fileno(file)), "fixture", "w") : nullptr;
    if (!tiff) {
        return {};
    }
    writeTiffFields(tiff, kind, width, height);
    writeTiffPixels(tiff, kind, width, height);
    TIFFClose(tiff);
    // The bytes were written through the other descriptor, so the stream is moved back to the
    // start before reading.
    std::rewind(file);
    Bytes bytes;
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
        bytes.push_back(static_cast<unsigned char>(c));
    }
    std::fclose(file);
    return bytes;
}

// A real RGB profile, wide-gamut: ProPhoto's, from the 16-bit PNG among the colour fixtures.
Bytes proPhotoProfile() {
    // TESSELLA_TEST_DATA is the directory prefix the build supplies for test fixtures.
    std::ifstream in(TESSELLA_TEST_DATA "/colour/prophoto-16bit.png", std::ios::binary);
    const Bytes png{std::istreambuf_iterator<char>(in), {}};
    std::string unusable;
    // The message about an unusable profile is ignored here; the returned bytes are embedded as
    // they are.
    return decoder::pngColourProfile(png, decoder::PngPixels::colour, unusable);
}

// --- Comparing ---------------------------------------------------------------------------

struct Decoded {
    // `channels` is bytes per pixel: FreeImage's bits per pixel divided by 8.
    unsigned width = 0, height = 0, channels = 0;
    std::vector<unsigned char> pixels; // red first, top row first
};

// A null bitmap gives an empty Decoded, which the tests check as a failed decode.
Decoded unpacked(const decoder::Bitmap& bitmap) {
    if (!bitmap) {
        return {};
    }
    Decoded decoded{FreeImage_GetWidth(bitmap.get()), FreeImage_GetHeight(bitmap.get()),
                    FreeImage_GetBPP(bitmap.get()) / 8, {}};
    decoded.pixels.resize(std::size_t{decoded.width} * decoded.height * decoded.channels);
    decoder::copyRedFirst(bitmap.get(), decoded.pixels);
    return decoded;
}

// Our decoder on the bytes at the size asked; the tests pass 0, 0 where they want the picture at
// its own size.
Decoded ours(const Bytes& bytes, unsigned width, unsigned height) {
    std::string failure;
    return unpacked(decoder::decodePicture(bytes, "", width, height, failure));
}

// The same request through FreeImage's decoding, used as the reference for `ours`.
Decoded freeImages(const Bytes& bytes, unsigned width, unsigned height) {
    std::string failure;
    return unpacked(decoder::decodeWithFreeImage(bytes, "", width, height, failure));
}

// Means of blocks of 32 x 32 pixels (of the whole side where a side is shorter).
std::vector<double> blockMeans(const Decoded& picture) {
    // At 37 x 21, blocks are 32 x 21: one block across (columns 32 to 36 are not counted) and one
    // down.
    const unsigned blockWidth = std::min(32u, picture.width), blockHeight = std::min(32u, picture.height);
    std::vector<double> means;
    // Only whole blocks are averaged, so a strip at the right or bottom that is shorter than a
    // block is left out.
    for (unsigned by = 0; by + blockHeight <= picture.height; by += blockHeight) {
        for (unsigned bx = 0; bx + blockWidth <= picture.width; bx += blockWidth) {
            for (unsigned c = 0; c < picture.channels; ++c) {
                double sum = 0;
                for (unsigned y = by; y < by + blockHeight; ++y) {
                    for (unsigned x = bx; x < bx + blockWidth; ++x) {
                        sum += picture.pixels[(std::size_t{y} * picture.width + x) * picture.channels + c];
                    }
                }
                // Means are pushed block row by block row, then by column, then by channel, so two
                // pictures of the same size line up index by index.
                means.push_back(sum / (blockWidth * blockHeight));
            }
        }
    }
    return means;
}

double worstBlockDifference(const Decoded& a, const Decoded& b) {
    const std::vector<double> first = blockMeans(a), second = blockMeans(b);
    // If the block counts differ, the pictures' sizes differ, and 1e9 makes any tolerance fail.
    double worst = first.size() == second.size() ? 0 : 1e9;
    for (std::size_t i = 0; i < std::min(first.size(), second.size()); ++i) {
        worst = std::max(worst, std::abs(first[i] - second[i]));
    }
    return worst;
}

// True when readHeaderFast gives a header, meaning our own reader takes the file.
bool takenFast(FREE_IMAGE_FORMAT format, const Bytes& bytes) {
    return decoder::readHeaderFast(format, bytes).has_value();
}

// --- The same bytes where nothing is rescaled --------------------------------------------

struct ExactCase {
    std::string name;
    FREE_IMAGE_FORMAT format;
    std::function<Bytes()> file;
    bool fast;            // our reader takes it on; else FreeImage reads it as before
    // Only JPEG cases use more than 1; PNG and TIFF cases are always 1.
    unsigned denominator; // a JPEG's DCT scale asked for: 1, 2, 4 or 8
};

std::ostream& operator<<(std::ostream& out, const ExactCase& c) { return out << c.name; }

// Every PNG case is 37 x 21, an odd size on both sides.
ExactCase png(const std::string& name, PngKind kind, bool fast = true) {
    return {name, FIF_PNG, [kind] { return pngFile(kind, 37, 21); }, fast, 1};
}

// JPEG cases default to 45 x 29, which is not a multiple of the 8- or 16-pixel block.
ExactCase jpeg(const std::string& name, JpegKind kind, unsigned denominator = 1, unsigned width = 45,
               unsigned height = 29) {
    return {name, FIF_JPEG, [=] { return jpegFile(kind, width, height); }, true, denominator};
}

// Every TIFF case is 37 x 21, so with 16-pixel tiles the last tile column and row are partly past
// the picture.
ExactCase tiff(const std::string& name, TiffKind kind, bool fast = true) {
    return {name, FIF_TIFF, [kind] { return tiffFile(kind, 37, 21); }, fast, 1};
}

// Built before the tests run. Cases with `.profile = proPhotoProfile()` read the profile file at
// that point, while the fixture bytes are only written when a test calls `file`.
const std::vector<ExactCase> exactCases{
    png("Grey1", {PNG_COLOR_TYPE_GRAY, 1}),
    png("Grey2", {PNG_COLOR_TYPE_GRAY, 2}),
    png("Grey4", {PNG_COLOR_TYPE_GRAY, 4}),
    png("Grey8", {PNG_COLOR_TYPE_GRAY, 8}),
    png("Grey16", {PNG_COLOR_TYPE_GRAY, 16}),
    png("GreyAlpha8", {PNG_COLOR_TYPE_GRAY_ALPHA, 8}),
    png("GreyAlpha16", {PNG_COLOR_TYPE_GRAY_ALPHA, 16}),
    png("Rgb8", {PNG_COLOR_TYPE_RGB, 8}),
    png("Rgb16", {PNG_COLOR_TYPE_RGB, 16}),
    png("Rgba8", {PNG_COLOR_TYPE_RGB_ALPHA, 8}),
    png("Rgba16", {PNG_COLOR_TYPE_RGB_ALPHA, 16}),
    png("Palette1", {PNG_COLOR_TYPE_PALETTE, 1}),
    png("Palette2", {PNG_COLOR_TYPE_PALETTE, 2}),
    png("Palette4", {PNG_COLOR_TYPE_PALETTE, 4}),
    png("Palette8", {PNG_COLOR_TYPE_PALETTE, 8}),
    png("Palette4Transparent", {PNG_COLOR_TYPE_PALETTE, 4, true}),
    png("Palette8Transparent", {PNG_COLOR_TYPE_PALETTE, 8, true}),
    png("RgbWithText", {PNG_COLOR_TYPE_RGB, 8, false, false, true}),
    png("RgbWithUsualGamma", {PNG_COLOR_TYPE_RGB, 8, false, false, false, false, 1 / 2.2}),
    png("RgbWithGamma", {PNG_COLOR_TYPE_RGB, 8, false, false, false, false, 0.7}),
    png("PaletteWithGamma", {PNG_COLOR_TYPE_PALETTE, 8, true, false, false, false, 0.7}),
    png("Rgb16WithGamma", {PNG_COLOR_TYPE_RGB, 16, false, false, false, false, 0.7}),
    png("GreyTransparentColour", {PNG_COLOR_TYPE_GRAY, 8, true}, false),
    png("RgbTransparentColour", {PNG_COLOR_TYPE_RGB, 8, true}, false),
    png("Interlaced", {PNG_COLOR_TYPE_RGB, 8, false, true}, false),
    png("PaletteOfTheGreyRamp", {PNG_COLOR_TYPE_PALETTE, 8, false, false, false, true}, false),
    jpeg("Baseline", {}),
    jpeg("Baseline444", {JCS_RGB, false, false}),
    jpeg("Progressive", {JCS_RGB, true}),
    jpeg("Grey", {JCS_GRAYSCALE}),
    jpeg("Cmyk", {JCS_CMYK}),
    jpeg("Half", {}, 2),
    jpeg("QuarterOfOddSides", {JCS_RGB, true}, 4, 45, 29),
    jpeg("Eighth", {}, 8, 130, 70),
    jpeg("GreyQuarter", {JCS_GRAYSCALE}, 4, 101, 67),
    jpeg("Orientation2", {JCS_RGB, false, true, 2}),
    jpeg("Orientation3", {JCS_RGB, false, true, 3}),
    jpeg("Orientation4", {JCS_RGB, false, true, 4}),
    jpeg("Orientation5", {JCS_RGB, false, true, 5}),
    jpeg("Orientation6", {JCS_RGB, false, true, 6}),
    jpeg("Orientation7", {JCS_RGB, false, true, 7}),
    jpeg("Orientation8", {JCS_RGB, false, true, 8}),
    jpeg("Orientation6Quarter", {JCS_RGB, false, true, 6}, 4, 101, 67),
    jpeg("GreyOrientation8", {JCS_GRAYSCALE, false, true, 8}),
    tiff("TiffRgb8", {}),
    tiff("TiffRgb8Lzw", {.compression = COMPRESSION_LZW}),
    tiff("TiffRgb16Deflate", {.bits = 16, .compression = COMPRESSION_ADOBE_DEFLATE}),
    tiff("TiffRgba8", {.samples = 4}),
    tiff("TiffRgba8Associated", {.samples = 4, .extra = EXTRASAMPLE_ASSOCALPHA}),
    tiff("TiffRgba16Lzw", {.samples = 4, .bits = 16, .compression = COMPRESSION_LZW}),
    tiff("TiffGrey8", {.photometric = PHOTOMETRIC_MINISBLACK, .samples = 1}),
    tiff("TiffGrey16", {.photometric = PHOTOMETRIC_MINISBLACK, .samples = 1, .bits = 16}),
    tiff("TiffRgb8Jpeg", {.compression = COMPRESSION_JPEG, .rowsPerStrip = 8}),
    tiff("TiffRgb8Tiles", {.tileSide = 16}),
    tiff("TiffRgba16TilesDeflate",
         {.samples = 4, .bits = 16, .compression = COMPRESSION_ADOBE_DEFLATE, .tileSide = 16}),
    tiff("TiffRgb8WithProfile", {.profile = proPhotoProfile()}),
    tiff("TiffRgb16WithProfile", {.bits = 16, .compression = COMPRESSION_LZW, .profile = proPhotoProfile()}),
    tiff("TiffGreyAlpha8", {.photometric = PHOTOMETRIC_MINISBLACK, .samples = 2}, false),
    tiff("TiffGreyAlpha16", {.photometric = PHOTOMETRIC_MINISBLACK, .samples = 2, .bits = 16}, false),
    tiff("TiffMinIsWhite", {.photometric = PHOTOMETRIC_MINISWHITE, .samples = 1}, false),
    tiff("TiffSeparatePlanes", {.planar = PLANARCONFIG_SEPARATE}, false),
    tiff("TiffTopRight", {.orientation = ORIENTATION_TOPRIGHT}),
    tiff("TiffBottomRight", {.orientation = ORIENTATION_BOTRIGHT}),
    tiff("TiffBottomLeft", {.orientation = ORIENTATION_BOTLEFT}),
    tiff("TiffLeftTop", {.orientation = ORIENTATION_LEFTTOP}),
    tiff("TiffRightTop", {.bits = 16, .orientation = ORIENTATION_RIGHTTOP}),
    tiff("TiffRightBottom", {.samples = 4, .tileSide = 16, .orientation = ORIENTATION_RIGHTBOT}),
    tiff("TiffLeftBottom", {.bits = 16, .orientation = ORIENTATION_LEFTBOT, .profile = proPhotoProfile()}),
};

// Each ExactCase runs as its own test, named by the case's name.
class ExactlyAsFreeImage : public testing::TestWithParam<ExactCase> {};

// Checks that the fast reader is chosen (or not) as the case expects, that both decoders give
// identical bytes and size at the asked size, and that the header matches FreeImage's full decode.
TEST_P(ExactlyAsFreeImage, SameHeaderAndSameBytesWithoutRescale) {
    const ExactCase& c = GetParam();
    const Bytes bytes = c.file();
    ASSERT_FALSE(bytes.empty());
    // Cases with `fast` false check that the file goes to FreeImage, and also that its pixels come
    // out the same.
    EXPECT_EQ(takenFast(c.format, bytes), c.fast);
    const Decoded full = freeImages(bytes, 0, 0);
    ASSERT_FALSE(full.pixels.empty()) << "FreeImage does not read the fixture";
    // The size asked at a DCT scale is the scaled side rounded up, as libjpeg rounds it.
    const unsigned width = c.denominator == 1 ? 0 : (full.width + c.denominator - 1) / c.denominator;
    const unsigned height = c.denominator == 1 ? 0 : (full.height + c.denominator - 1) / c.denominator;
    const Decoded reference = freeImages(bytes, width, height);
    const Decoded decoded = ours(bytes, width, height);
    ASSERT_EQ(decoded.width, reference.width);
    ASSERT_EQ(decoded.height, reference.height);
    ASSERT_EQ(decoded.channels, reference.channels);
    // EXPECT_TRUE of the comparison reports only the failure, instead of printing both pixel
    // vectors as EXPECT_EQ would.
    EXPECT_TRUE(decoded.pixels == reference.pixels);

    // The header is read without a size asked, so it must match the full-size decode, not the
    // scaled one.
    const decoder::protocol::Reply header = decoder::readHeader(bytes, "");
    ASSERT_EQ(header.outcome, decoder::protocol::Outcome::done);
    EXPECT_EQ(header.width, full.width);
    EXPECT_EQ(header.height, full.height);
    EXPECT_EQ(header.channels, full.channels);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ExactlyAsFreeImage, testing::ValuesIn(exactCases),
                         [](const testing::TestParamInfo<ExactCase>& info) { return info.param.name; });

// --- Rescaled: within a level of the whole decode rescaled -------------------------------

// FreeImage's whole decode at full size (an accurate DCT for a JPEG), then its bicubic.
Decoded wholeThenRescaled(const Bytes& bytes, unsigned width, unsigned height) {
    std::string failure;
    // Decodes at 0 x 0, then rescales with FreeImage's bicubic filter to the exact size asked.
    const decoder::Bitmap whole = decoder::decodeWithFreeImage(bytes, "", 0, 0, failure);
    // A failed decode passes null on, which unpacked turns into an empty Decoded.
    return unpacked(decoder::Bitmap(whole ? FreeImage_Rescale(whole.get(), static_cast<int>(width),
                                                              static_cast<int>(height), FILTER_BICUBIC)
                                          : nullptr));
}

// A fixture of one size and the size it is rescaled to; the source size is held only in the `file`
// lambda.
struct RescaleCase {
    std::string name;
    FREE_IMAGE_FORMAT format;
    std::function<Bytes()> file;
    unsigned width, height;
};

std::ostream& operator<<(std::ostream& out, const RescaleCase& c) { return out << c.name; }

// Every value is captured by copy, since the case outlives these arguments.
RescaleCase pngTo(const std::string& name, PngKind kind, unsigned fromWidth, unsigned fromHeight, unsigned width,
                  unsigned height) {
    return {name, FIF_PNG, [=] { return pngFile(kind, fromWidth, fromHeight); }, width, height};
}

RescaleCase jpegTo(const std::string& name, JpegKind kind, unsigned fromWidth, unsigned fromHeight, unsigned width,
                   unsigned height) {
    return {name, FIF_JPEG, [=] { return jpegFile(kind, fromWidth, fromHeight); }, width, height};
}

RescaleCase tiffTo(const std::string& name, TiffKind kind, unsigned fromWidth, unsigned fromHeight, unsigned width,
                   unsigned height) {
    return {name, FIF_TIFF, [=] { return tiffFile(kind, fromWidth, fromHeight); }, width, height};
}

// The sizes cover shrinking by non-integer factors, one-pixel-tall and three-pixel-wide pictures,
// and enlarging. The turned cases (orientation 6, RIGHTTOP) ask for a tall size from a wide
// source, matching the turned picture's shape.
const std::vector<RescaleCase> rescaleCases{
    jpegTo("Jpeg6001x4001To1024x683", {}, 6001, 4001, 1024, 683),
    jpegTo("ProgressiveJpeg2001x1335To1000x667", {JCS_RGB, true}, 2001, 1335, 1000, 667),
    jpegTo("ProgressiveJpeg2001x1335To700x467", {JCS_RGB, true}, 2001, 1335, 700, 467),
    jpegTo("GreyJpeg1025x1To100x1", {JCS_GRAYSCALE}, 1025, 1, 100, 1),
    jpegTo("CmykJpeg640x480To200x150", {JCS_CMYK}, 640, 480, 200, 150),
    jpegTo("TurnedJpeg1001x601To300x500", {JCS_RGB, false, true, 6}, 1001, 601, 300, 500),
    pngTo("Rgb1025x1To600x1", {PNG_COLOR_TYPE_RGB, 8}, 1025, 1, 600, 1),
    pngTo("Grey3x5000To2x1000", {PNG_COLOR_TYPE_GRAY, 8}, 3, 5000, 2, 1000),
    pngTo("Grey3x5000To3x1000", {PNG_COLOR_TYPE_GRAY, 8}, 3, 5000, 3, 1000),
    pngTo("Rgba16Of2001x1333To1024x682", {PNG_COLOR_TYPE_RGB_ALPHA, 16}, 2001, 1333, 1024, 682),
    pngTo("TransparentPalette601x401To300x200", {PNG_COLOR_TYPE_PALETTE, 8, true}, 601, 401, 300, 200),
    pngTo("RgbEnlarged37x21To100x60", {PNG_COLOR_TYPE_RGB, 8}, 37, 21, 100, 60),
    pngTo("GreyAlphaWiderAndShorter300x200To500x90", {PNG_COLOR_TYPE_GRAY_ALPHA, 8}, 300, 200, 500, 90),
    tiffTo("TiffRgb16Lzw2001x1333To1024x682", {.bits = 16, .compression = COMPRESSION_LZW}, 2001, 1333, 1024, 682),
    tiffTo("TiffRgb16OneStrip2001x1333To1024x682",
           {.bits = 16, .compression = COMPRESSION_ADOBE_DEFLATE, .rowsPerStrip = 0}, 2001, 1333, 1024, 682),
    tiffTo("TiffRgba8Tiles601x401To300x200", {.samples = 4, .compression = COMPRESSION_ADOBE_DEFLATE, .tileSide = 64},
           601, 401, 300, 200),
    tiffTo("TiffGrey16Of1025x1To600x1", {.photometric = PHOTOMETRIC_MINISBLACK, .samples = 1, .bits = 16}, 1025, 1,
           600, 1),
    tiffTo("TiffGrey8Tiles3x5000To2x1000", {.photometric = PHOTOMETRIC_MINISBLACK, .samples = 1, .tileSide = 16}, 3,
           5000, 2, 1000),
    tiffTo("TiffRgbEnlarged37x21To100x60", {.compression = COMPRESSION_LZW}, 37, 21, 100, 60),
    tiffTo("TiffRightTop1001x601To300x500", {.orientation = ORIENTATION_RIGHTTOP}, 1001, 601, 300, 500),
    tiffTo("TiffBottomRight1001x601To500x300", {.samples = 4, .orientation = ORIENTATION_BOTRIGHT}, 1001, 601, 500,
           300),
};

// Each RescaleCase runs as its own test, named by the case's name.
class RescaledAsFreeImage : public testing::TestWithParam<RescaleCase> {};

// Our fitted decode and FreeImage's full decode followed by bicubic are compared by 32 x 32 block
// means, not pixel by pixel.
TEST_P(RescaledAsFreeImage, BlockMeansWithinALevelOfTheWholeDecodeRescaled) {
    const RescaleCase& c = GetParam();
    const Bytes bytes = c.file();
    // Every rescale case must go through our reader; otherwise the test would compare FreeImage
    // with itself.
    ASSERT_TRUE(takenFast(c.format, bytes));
    const Decoded reference = wholeThenRescaled(bytes, c.width, c.height);
    const Decoded decoded = ours(bytes, c.width, c.height);
    ASSERT_EQ(decoded.width, c.width);
    ASSERT_EQ(decoded.height, c.height);
    ASSERT_EQ(decoded.channels, reference.channels);
    // A block mean may differ by at most one level in any channel.
    EXPECT_LE(worstBlockDifference(decoded, reference), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RescaledAsFreeImage, testing::ValuesIn(rescaleCases),
                         [](const testing::TestParamInfo<RescaleCase>& info) { return info.param.name; });

// --- A TIFF's colour profile -------------------------------------------------------------

// The profile converts the fitted 16-bit pixels, as it converts FreeImage's fitted ones,
// also where the picture is turned: rescaling before the conversion is not rescaling
// after it, so the reference is FreeImage's whole decode and bicubic before the same
// conversion.
TEST(TiffProfile, ConvertsTheFittedWidePixelsAsFreeImagesPathDoes) {
    // Tried both unturned and turned (RIGHTTOP), since turning changes which axis the fitting
    // works along.
    for (const unsigned orientation : {ORIENTATION_TOPLEFT, ORIENTATION_RIGHTTOP}) {
        const TiffKind plain{.bits = 16, .compression = COMPRESSION_LZW, .orientation = orientation};
        TiffKind profiled = plain;
        profiled.profile = proPhotoProfile();
        const Bytes bytes = tiffFile(profiled, 1001, 667);
        const Decoded decoded = ours(bytes, 500, 333);
        const Decoded reference = freeImages(bytes, 500, 333);
        // The same picture without a profile, decoded the same way, to measure what the conversion
        // alone changes.
        const Decoded unconverted = freeImages(tiffFile(plain, 1001, 667), 500, 333);
        ASSERT_EQ(decoded.width, reference.width);
        ASSERT_EQ(decoded.channels, reference.channels);
        EXPECT_LE(worstBlockDifference(decoded, reference), 1.0) << orientation;
        // A change of over 10 levels in some block shows that the profile was applied, so the
        // first comparison cannot pass with no conversion on either side.
        EXPECT_GT(worstBlockDifference(reference, unconverted), 10.0) << orientation; // the profile applied at all
    }
}

// --- Damaged TIFFs -------------------------------------------------------------------------

struct DamageCase {
    TiffKind kind;
    unsigned width, height;
    // The last case uses 30011 rather than 3, which keeps the number of decodes down on its much
    // larger file.
    std::size_t step; // between the sizes cut to and the bytes garbled
};

// Cut short anywhere, a TIFF our reader takes fails or decodes at the size asked; garbled
// anywhere, it fails where FreeImage's whole decode fails. Nothing is read outside the
// buffers (ASan). The last file is one strip of 5 MB, read a row at a time.
TEST(DamagedTiff, FailsOrDecodesAsFreeImageDoes) {
    // The last case is 1000 x 900 RGB at 16 bits: 5,400,000 bytes of samples in one deflate strip.
    for (const DamageCase& c :
         {DamageCase{{.compression = COMPRESSION_LZW}, 37, 21, 3},
          DamageCase{{.samples = 4, .bits = 16, .compression = COMPRESSION_ADOBE_DEFLATE, .tileSide = 16}, 37, 21, 3},
          DamageCase{{.photometric = PHOTOMETRIC_MINISBLACK, .samples = 1, .bits = 16}, 37, 21, 3},
          DamageCase{{.bits = 16, .compression = COMPRESSION_ADOBE_DEFLATE, .rowsPerStrip = 0}, 1000, 900, 30011}}) {
        const Bytes bytes = tiffFile(c.kind, c.width, c.height);
        ASSERT_TRUE(takenFast(FIF_TIFF, bytes));
        // Every prefix length in steps, starting from an empty input.
        for (std::size_t size = 0; size < bytes.size(); size += c.step) {
            // Each truncated copy is a new vector of exactly `size` bytes, so reading past its end
            // is a heap overflow that ASan reports.
            const Decoded decoded = ours(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size)), 20, 11);
            // A decode that succeeds must still have the asked 20 x 11; pixels of another size
            // fail the test.
            EXPECT_TRUE(decoded.pixels.empty() || (decoded.width == 20 && decoded.height == 11)) << size;
        }
        // Starting at byte 8 leaves TIFF's 8-byte header (byte order, magic and first directory
        // offset) untouched.
        for (std::size_t at = 8; at < bytes.size(); at += c.step) {
            Bytes garbled = bytes;
            // XOR with 0xa5 always changes the byte, since it flips bits in every case.
            garbled[at] ^= 0xa5;
            // Only success or failure is compared; the pixels of a garbled file may differ between
            // the two decoders.
            EXPECT_EQ(ours(garbled, 20, 11).pixels.empty(), freeImages(garbled, 20, 11).pixels.empty()) << at;
        }
    }
}

// --- A CMYK JPEG's colour profile ---------------------------------------------------------

// A profile header naming CMYK, no tags: all a CMYK profile's applying would look at first.
Bytes cmykProfile() {
    // 128 bytes of ICC header followed by a tag count of zero.
    Bytes profile(132, 0);
    const auto put = [&](std::size_t at, const std::string& text) { std::copy(text.begin(), text.end(), profile.begin() + at); };
    // The size field is big-endian at offset 0; 132 fits in its last byte.
    profile[3] = 132; // size, big-endian
    profile[8] = 2;   // version 2
    put(12, "prtr");
    put(16, "CMYK");
    put(20, "Lab ");
    put(36, "acsp");
    return profile;
}

// Both readers turn the inks to RGB, where the CMYK profile no longer applies: it is
// left unused, without a word.
TEST(CmykJpeg, ProfileOfInksTurnedToRgbIsLeftSilently) {
    // Static, because only a lambda without captures converts to the function pointer
    // FreeImage_SetOutputMessage takes.
    static std::string message;
    // Any message FreeImage reports during the decodes below is kept, so that the test can require
    // that there was none.
    FreeImage_SetOutputMessage([](FREE_IMAGE_FORMAT, const char* text) { message = text; });
    const Bytes plain = jpegFile({JCS_CMYK}, 45, 29);
    // The same picture as `plain`, with the CMYK profile added in APP2.
    const Bytes profiled = jpegFile({JCS_CMYK, false, true, 0, cmykProfile()}, 45, 29);
    // Identical pixels show that the profile was not applied by our reader; the next line checks
    // the same for FreeImage.
    EXPECT_EQ(ours(profiled, 0, 0).pixels, ours(plain, 0, 0).pixels);
    EXPECT_EQ(freeImages(profiled, 0, 0).pixels, freeImages(plain, 0, 0).pixels);
    EXPECT_EQ(message, "");
    // Removes the handler so that later tests do not write to `message`.
    FreeImage_SetOutputMessage(nullptr);
}

// --- A PNG's gAMA chunk ----------------------------------------------------------------------

// One grey picture in every PNG layout: 3 x 2 tiles of 32 x 32, each a ramp of 32 levels
// from its own start; alpha (where the layout has it) varies and is not compared.
constexpr unsigned gammaSide = 32, gammaColumns = 3, gammaRows = 2;

// Column sets 60 per tile, row sets 30 per tile, and the ramp inside a tile adds 0 to 31. For
// example, (40, 40) gives 60 + 30 + 8 = 98, and the highest level, at (95, 63), is 181.
unsigned greyLevel(unsigned x, unsigned y) {
    return x / gammaSide * 60 + y / gammaSide * 30 + (x % gammaSide + y % gammaSide) / 2;
}

// A name, colour type and bit depth; a name ending in "Alpha" on a palette layout asks for tRNS.
struct GreyLayout {
    const char* name;
    int colourType, depth;
};

std::ostream& operator<<(std::ostream& out, const GreyLayout& layout) { return out << layout.name; }

// A palette of the greys in reverse order (not the grey ramp, which is left to FreeImage).
void setReversedGreys(png_structp png, png_infop info, bool transparency) {
    std::vector<png_color> palette;
    std::vector<png_byte> alphas;
    for (int i = 0; i < 256; ++i) {
        palette.push_back({png_byte(255 - i), png_byte(255 - i), png_byte(255 - i)});
        // Only used when `transparency` is set; alphas run from 255 down to 128.
        alphas.push_back(static_cast<png_byte>(255 - i / 2));
    }
    png_set_PLTE(png, info, palette.data(), 256);
    if (transparency) {
        png_set_tRNS(png, info, alphas.data(), 256, nullptr);
    }
}

// The samples of a pixel of `level` in the layout, as libpng takes them (native 16 bits).
std::vector<unsigned> samplesOfGrey(const GreyLayout& layout, unsigned level, unsigned x) {
    // Alpha falls by 4 per column inside a tile, down to 131 at the tile's last column, scaled by
    // 257 at 16 bits.
    const unsigned scale = layout.depth == 16 ? 257 : 1, alpha = (255 - x % gammaSide * 4) * scale;
    switch (layout.colourType) {
    // Index 255 - level picks the reversed palette entry whose grey is the level itself.
    case PNG_COLOR_TYPE_PALETTE: return {255 - level};
    case PNG_COLOR_TYPE_GRAY: return {level * scale};
    case PNG_COLOR_TYPE_GRAY_ALPHA: return {level * scale, alpha};
    case PNG_COLOR_TYPE_RGB: return {level * scale, level * scale, level * scale};
    default: return {level * scale, level * scale, level * scale, alpha};
    }
}

// gAMA of `gama` (times 100000), and cHRM of sRGB's chromaticities where asked.
enum class Chromaticities { none, srgb };

// Writes greyLevel's picture in one layout, with gAMA always present and cHRM as asked.
void writeGreyPicture(png_structp png, png_infop info, const GreyLayout& layout, std::uint32_t gama,
                      Chromaticities chromaticities) {
    // 96 x 64 pixels: three tiles across and two down.
    const unsigned width = gammaSide * gammaColumns, height = gammaSide * gammaRows;
    png_set_IHDR(png, info, width, height, layout.depth, layout.colourType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (layout.colourType == PNG_COLOR_TYPE_PALETTE) {
        // Every palette layout has depth 8, so the name alone decides whether tRNS is written.
        setReversedGreys(png, info, layout.depth == 8 && std::string(layout.name).ends_with("Alpha"));
    }
    // The fixed-point form takes gamma times 100000, so 100000 is 1.0.
    png_set_gAMA_fixed(png, info, static_cast<png_fixed_point>(gama));
    if (chromaticities == Chromaticities::srgb) {
        png_set_cHRM(png, info, 0.3127, 0.3290, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06);
    }
    png_write_info(png, info);
    if (layout.depth == 16) {
        png_set_swap(png);
    }
    // Both buffers are filled for each row, and the depth picks which one libpng receives; at 8
    // bits every sample is under 256, so the narrowing to bytes loses nothing.
    std::vector<png_uint_16> wide;
    Bytes row;
    for (unsigned y = 0; y < height; ++y) {
        wide.clear();
        row.clear();
        for (unsigned x = 0; x < width; ++x) {
            for (const unsigned sample : samplesOfGrey(layout, greyLevel(x, y), x)) {
                wide.push_back(static_cast<png_uint_16>(sample));
                row.push_back(static_cast<unsigned char>(sample));
            }
        }
        // At 16 bits, libpng reads two bytes per sample from `wide`, in the order png_set_swap
        // asks for.
        png_write_row(png, layout.depth == 16 ? reinterpret_cast<png_bytep>(wide.data()) : row.data());
    }
}

Bytes greyPicturePng(const GreyLayout& layout, std::uint32_t gama, Chromaticities chromaticities) {
    return writtenPng(
        [&](png_structp png, png_infop info) { writeGreyPicture(png, info, layout, gama, chromaticities); });
}

// The sRGB transfer curve from linear light in 0 to 1: a straight segment near black, and a power
// of 1 / 2.4 above it.
double linearToSrgb(double light) {
    return light <= 0.0031308 ? light * 12.92 : 1.055 * std::pow(light, 1 / 2.4) - 0.055;
}

// Each tile's mean grey: of the stored levels, or of the levels taken as linear light
// and shown in sRGB.
std::vector<double> expectedTiles(bool linear) {
    std::vector<double> tiles;
    for (unsigned row = 0; row < gammaRows; ++row) {
        for (unsigned column = 0; column < gammaColumns; ++column) {
            double sum = 0;
            for (unsigned y = row * gammaSide; y < (row + 1) * gammaSide; ++y) {
                for (unsigned x = column * gammaSide; x < (column + 1) * gammaSide; ++x) {
                    const double level = greyLevel(x, y);
                    // Each level is rounded to a whole 8-bit value before averaging, as a decoder
                    // outputs it. Level 98 is 0.384 linear, which gives 0.653 in sRGB, or 167.
                    sum += linear ? std::lround(linearToSrgb(level / 255) * 255) : level;
                }
            }
            tiles.push_back(sum / (gammaSide * gammaSide));
        }
    }
    return tiles;
}

// Each tile's mean of red, green and blue (grey counting for all three), tile by tile.
std::vector<double> colourTiles(const Decoded& picture) {
    std::vector<double> tiles;
    for (unsigned row = 0; row < gammaRows; ++row) {
        for (unsigned column = 0; column < gammaColumns; ++column) {
            for (unsigned c = 0; c < 3; ++c) {
                double sum = 0;
                for (unsigned y = row * gammaSide; y < (row + 1) * gammaSide; ++y) {
                    for (unsigned x = column * gammaSide; x < (column + 1) * gammaSide; ++x) {
                        // For a one-channel picture, the min reads channel 0 for all three
                        // colours. With three or more channels, any alpha after blue is never
                        // read.
                        sum += picture.pixels[(std::size_t{y} * picture.width + x) * picture.channels +
                                              std::min(c, picture.channels - 1)];
                    }
                }
                tiles.push_back(sum / (gammaSide * gammaSide));
            }
        }
    }
    return tiles;
}

// `greys` holds one value per tile, and each of a tile's three colour means is compared with it.
double worstTileDifference(const Decoded& picture, const std::vector<double>& greys) {
    const std::vector<double> tiles = colourTiles(picture);
    double worst = 0;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        worst = std::max(worst, std::abs(tiles[i] - greys[i / 3]));
    }
    return worst;
}

// Every 8- and 16-bit layout, plus palettes with and without tRNS; no packed depths are included.
const GreyLayout greyLayouts[] = {
    {"Grey8", PNG_COLOR_TYPE_GRAY, 8},
    {"Grey16", PNG_COLOR_TYPE_GRAY, 16},
    {"GreyAlpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
    {"GreyAlpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16},
    {"Rgb8", PNG_COLOR_TYPE_RGB, 8},
    {"Rgb16", PNG_COLOR_TYPE_RGB, 16},
    {"Rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8},
    {"Rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16},
    {"Palette8", PNG_COLOR_TYPE_PALETTE, 8},
    {"Palette8Alpha", PNG_COLOR_TYPE_PALETTE, 8},
};

using GammaCase = std::tuple<GreyLayout, std::uint32_t, Chromaticities>;

// Each combination of layout, gamma and chromaticities runs as its own test.
class PngGamma : public testing::TestWithParam<GammaCase> {};

// gAMA 1.0 marks the samples as linear light, shown through sRGB's curve; gAMA 45455
// with sRGB's chromaticities or none is sRGB, shown as stored; both readers alike.
TEST_P(PngGamma, EveryLayoutGivesTheTilesItsColourSpaceDoes) {
    const auto& [layout, gama, chromaticities] = GetParam();
    const Bytes bytes = greyPicturePng(layout, gama, chromaticities);
    ASSERT_FALSE(bytes.empty());
    EXPECT_TRUE(takenFast(FIF_PNG, bytes));
    // Only gAMA 100000 expects the curve; 45455 expects the stored levels.
    const std::vector<double> expected = expectedTiles(gama == 100000);
    // Both decoders are held to the same expected tiles, at the picture's own size.
    for (const Decoded& decoded : {ours(bytes, 0, 0), freeImages(bytes, 0, 0)}) {
        ASSERT_EQ(decoded.width, gammaSide * gammaColumns);
        // Half a level of a tile mean in any colour is the tolerance.
        EXPECT_LE(worstTileDifference(decoded, expected), 0.5);
    }
}

// For example, "Rgb16LinearWithChrm" or "Grey8Srgb".
std::string gammaCaseName(const testing::TestParamInfo<GammaCase>& info) {
    const auto& [layout, gama, chromaticities] = info.param;
    return std::string(layout.name) + (gama == 100000 ? "Linear" : "Srgb") +
           (chromaticities == Chromaticities::none ? "" : "WithChrm");
}

// 10 layouts times two gammas times two chromaticity settings gives 40 tests.
INSTANTIATE_TEST_SUITE_P(Layouts, PngGamma,
                         testing::Combine(testing::ValuesIn(greyLayouts), testing::Values(100000u, 45455u),
                                          testing::Values(Chromaticities::none, Chromaticities::srgb)),
                         gammaCaseName);

} // namespace
