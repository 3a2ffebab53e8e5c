// Compares our reading of a picture with a reference reading of it (raw 8-bit RGB, rows
// top to bottom, as `convert FILE -depth 8 rgb:-` writes it):
//   fidelity_probe kit|mended FILE REFERENCE.rgb
// "kit" decodes through the kit's ofImage, "mended" through FreeImage and the format
// mends. Over the whole 32x32 blocks, prints the largest difference of any channel of
// any pixel, then the largest difference of a block's channel mean; "not-loaded" where the picture fails to
// decode, "size-differs" where its size is not the reference's.
#include "fidelity_decode.h"
#include "ofImage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int block = 32;

DecodedPicture decodedByKit(const std::string& path) {
    ofImage image;
    if (!image.loadImage(path)) {
        return {};
    }
    const unsigned char* pixels = image.getPixels();
    DecodedPicture picture{
        static_cast<int>(image.getWidth()), static_cast<int>(image.getHeight()), image.getNumChannels(), {}};
    picture.pixels.assign(pixels, pixels + picture.width * picture.height * picture.channels);
    return picture;
}

std::vector<unsigned char> fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Red, green and blue of pixel (x, y); grey counts for all three.
int channelAt(const DecodedPicture& picture, int x, int y, int channel) {
    const int channels = picture.channels;
    return picture.pixels[static_cast<std::size_t>((y * picture.width + x) * channels + (channels < 3 ? 0 : channel))];
}

void compare(const DecodedPicture& ours, const DecodedPicture& reference) {
    int pixelDifference = 0;
    double blockDifference = 0;
    for (int top = 0; top + block <= ours.height; top += block) {
        for (int left = 0; left + block <= ours.width; left += block) {
            for (int channel = 0; channel < 3; ++channel) {
                long ourSum = 0, referenceSum = 0;
                for (int y = top; y < top + block; ++y) {
                    for (int x = left; x < left + block; ++x) {
                        const int a = channelAt(ours, x, y, channel), b = channelAt(reference, x, y, channel);
                        pixelDifference = std::max(pixelDifference, std::abs(a - b));
                        ourSum += a;
                        referenceSum += b;
                    }
                }
                blockDifference = std::max(blockDifference, std::abs(double(ourSum - referenceSum)) / (block * block));
            }
        }
    }
    std::printf("%d %.1f\n", pixelDifference, blockDifference);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: fidelity_probe kit|mended FILE REFERENCE.rgb\n");
        return 2;
    }
    const std::string mode = argv[1], path = argv[2];
    const DecodedPicture ours = mode == "kit" ? decodedByKit(path) : decodeForFidelity(fileBytes(path));
    const DecodedPicture reference{ours.width, ours.height, 3, fileBytes(argv[3])};
    if (ours.pixels.empty()) {
        std::printf("not-loaded\n");
    } else if (reference.pixels.size() != static_cast<std::size_t>(ours.width * ours.height * 3)) {
        std::printf("size-differs\n");
    } else {
        compare(ours, reference);
    }
    return 0;
}
