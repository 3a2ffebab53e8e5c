/*
 * Writes synthetic test pictures with FreeImage and measures how far two grids of block means
 * differ. writePhotoLike fills a 24-bit bitmap with per-channel sums of precomputed sine tables
 * plus a hashed grain, then saves it in the format named by the path's extension, reducing it to a
 * palette first for GIF. writeTranslucentGradient writes a 32-bit PNG with a vertical colour ramp
 * at constant alpha. The TestPictures constructor writes its five pictures straight away, so they
 * exist before any benchmark uses them. difference reports the largest and the average per-channel
 * gap over the blocks that both grids share.
 */
#include "pictures.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>

namespace {

constexpr int jpegQuality = 90;
constexpr int channels = 3;

// One sine wave sampled at every position of a run of pixels.
std::vector<float> wave(int length, float cycles, float phase) {
    std::vector<float> samples(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i) {
        // The wave completes the given number of cycles over the run: with length 1000 and cycles
        // 2.5, sample 400 lies at angle 2π·1.0 plus the phase.
        samples[i] = std::sin(2.0f * std::numbers::pi_v<float> * cycles * static_cast<float>(i) / length + phase);
    }
    return samples;
}

// Waves along x, y and both diagonals, different for each channel: every pixel is
// a sum of table entries, so even 24 megapixels take a moment only.
struct ChannelWaves {
    ChannelWaves(PictureSize size, int channel)
        : across(wave(size.width, 2.5f + channel, 0.7f * channel)),
          down(wave(size.height, 1.5f + 0.5f * channel, 1.3f * channel)),
          diagonal(wave(size.width + size.height, 7.0f - channel, 0.4f)),
          antidiagonal(wave(size.width + size.height, 4.0f + 2.0f * channel, 2.1f)), height(size.height) {}

    // Adding height-1 moves x-y into 0..width+height-2; for example, x=0 with y=height-1 reads
    // entry 0.
    float at(int x, int y) const { return across[x] + down[y] + diagonal[x + y] + antidiagonal[x - y + height - 1]; }

    std::vector<float> across, down, diagonal, antidiagonal;
    int height;
};

// Deterministic grain of +-8 levels.
int grain(int x, int y) {
    std::uint32_t h = static_cast<std::uint32_t>(x) * 374761393u + static_cast<std::uint32_t>(y) * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    // The low four bits of the mixed hash range over 0..15, so the grain runs from -8 to 7.
    return static_cast<int>((h ^ (h >> 16)) & 15u) - 8;
}

} // namespace

void writePhotoLike(const std::string& path, PictureSize size) {
    const std::array<ChannelWaves, channels> waves{ChannelWaves(size, 0), ChannelWaves(size, 1), ChannelWaves(size, 2)};
    static constexpr std::array<int, channels> byteOf{FI_RGBA_RED, FI_RGBA_GREEN, FI_RGBA_BLUE};
    const Bitmap bitmap(FreeImage_Allocate(size.width, size.height, 8 * channels));
    for (int y = 0; y < size.height; ++y) {
        // FreeImage stores scan lines bottom-up, so row height-1-y puts y=0 at the top of the
        // picture.
        BYTE* row = FreeImage_GetScanLine(bitmap.get(), size.height - 1 - y);
        for (int x = 0; x < size.width; ++x) {
            for (int c = 0; c < channels; ++c) {
                // Four summed sines stay within ±4, which gives ±100 around 128 before the grain;
                // for example, 128+100+7 = 235 at the brightest.
                const int level = 128 + static_cast<int>(25.0f * waves[c].at(x, y)) + grain(x, y);
                // byteOf maps each channel to its byte position inside a FreeImage pixel,
                // following FreeImage's own red, green and blue offsets.
                row[x * channels + byteOf[c]] = static_cast<BYTE>(std::clamp(level, 0, 255));
            }
        }
    }
    const FREE_IMAGE_FORMAT format = FreeImage_GetFIFFromFilename(path.c_str());
    // A GIF holds a palette of 256 colours at most.
    const Bitmap saved(format == FIF_GIF ? FreeImage_ColorQuantize(bitmap.get(), FIQ_WUQUANT) : nullptr);
    // Only JPEG gets a save flag, quality 90; every other format is saved with flags 0.
    if (!FreeImage_Save(format, saved ? saved.get() : bitmap.get(), path.c_str(), format == FIF_JPEG ? jpegQuality : 0)) {
        throw std::runtime_error("cannot write " + path);
    }
}

void writeTranslucentGradient(const std::string& path, PictureSize size) {
    const Bitmap bitmap(FreeImage_Allocate(size.width, size.height, 32));
    for (int y = 0; y < size.height; ++y) {
        // The max(1, …) keeps a one-row picture from dividing by zero; t runs from 0 on the top
        // row to 1 on the bottom row.
        const float t = static_cast<float>(y) / static_cast<float>(std::max(1, size.height - 1));
        BYTE pixel[4];
        pixel[FI_RGBA_RED] = static_cast<BYTE>(255 * (1 - t));
        pixel[FI_RGBA_GREEN] = static_cast<BYTE>(165 * (1 - t));
        pixel[FI_RGBA_BLUE] = static_cast<BYTE>(128 * t);
        // 0.7*255 is 178.5, which the cast cuts down to 178.
        pixel[FI_RGBA_ALPHA] = static_cast<BYTE>(0.7f * 255);
        BYTE* row = FreeImage_GetScanLine(bitmap.get(), size.height - 1 - y);
        for (int x = 0; x < size.width; ++x) {
            std::copy_n(pixel, 4, row + 4 * x);
        }
    }
    if (!FreeImage_Save(FIF_PNG, bitmap.get(), path.c_str(), PNG_Z_BEST_SPEED)) {
        throw std::runtime_error("cannot write " + path);
    }
}

TestPictures::TestPictures() {
    writePhotoLike(large, {6000, 4000});
    writePhotoLike(largeOdd, {6001, 4001});
    writePhotoLike(medium, {3000, 2000});
    writePhotoLike(square, {1024, 1024});
    writePhotoLike(gif, {1000, 1000});
}

MeanDifference difference(const BlockMeans& means, const BlockMeans& reference) {
    // Only the overlapping part of the two grids is compared: a 10x8 grid against a 9x8 grid
    // compares 9x8 blocks.
    const int columns = std::min(means.columns, reference.columns);
    const int rows = std::min(means.rows, reference.rows);
    MeanDifference result;
    double total = 0;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            for (int channel = 0; channel < BlockMeans::channels; ++channel) {
                // Each grid is indexed with its own column count, because the row strides differ
                // when the sizes differ.
                const float d = std::abs(means.rgb[(r * means.columns + c) * BlockMeans::channels + channel] -
                                         reference.rgb[(r * reference.columns + c) * BlockMeans::channels + channel]);
                result.max = std::max(result.max, d);
                total += d;
            }
        }
    }
    const int values = rows * columns * BlockMeans::channels;
    // With no overlap the mean is 0 rather than a division by zero, and max keeps the value
    // MeanDifference starts with.
    result.mean = values > 0 ? static_cast<float>(total / values) : 0.0f;
    return result;
}
