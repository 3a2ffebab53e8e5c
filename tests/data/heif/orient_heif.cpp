// orient_heif: encodes raw 8-bit RGB from standard input as a HEIC whose irot/imir
// boxes ask for the given Exif orientation; ImageMagick and heif-enc write none.
//
// Usage: orient_heif <width> <height> <orientation 1-8> <out.heic> < pixels.rgb
#include <libheif/heif.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

namespace {

// Prints libheif's message when a call fails and returns whether it succeeded, so the calls below
// chain with || and stop at the first failure.
bool ok(heif_error error) {
    if (error.code != heif_error_Ok) {
        std::cerr << "orient_heif: " << error.message << '\n';
    }
    return error.code == heif_error_Ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: orient_heif <width> <height> <orientation> <out.heic> < pixels.rgb\n";
        return EXIT_FAILURE;
    }
    const int width = std::atoi(argv[1]), height = std::atoi(argv[2]);
    // Holds exactly width * height * 3 bytes, rows packed with no padding: 4 x 2 pixels take 24
    // bytes, and anything shorter on standard input ends the program.
    std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
    if (std::fread(rgb.data(), 1, rgb.size(), stdin) != rgb.size()) {
        std::cerr << "orient_heif: short input\n";
        return EXIT_FAILURE;
    }
    heif_image* image = nullptr;
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    if (!ok(heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image)) ||
        !ok(heif_image_add_plane(image, heif_channel_interleaved, width, height, 8)) ||
        !ok(heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder))) {
        return EXIT_FAILURE;
    }
    int stride = 0;
    unsigned char* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    // Copied a row at a time because the plane's stride, which libheif reports, need not equal the
    // input's packed row length of width * 3 bytes.
    for (int y = 0; y < height; ++y) {
        std::memcpy(plane + y * stride, rgb.data() + static_cast<std::size_t>(y) * width * 3, width * 3u);
    }
    heif_encoder_set_lossy_quality(encoder, 90);
    heif_encoding_options* options = heif_encoding_options_alloc();
    // The number goes straight into heif_orientation, whose values are Exif's 1 to 8, and reaches
    // libheif through the options passed to the encode call below.
    options->image_orientation = static_cast<heif_orientation>(std::atoi(argv[3]));
    if (!ok(heif_context_encode_image(context, image, encoder, options, nullptr)) ||
        !ok(heif_context_write_to_file(context, argv[4]))) {
        return EXIT_FAILURE;
    }
    heif_encoding_options_free(options);
    heif_encoder_release(encoder);
    heif_image_release(image);
    heif_context_free(context);
    return EXIT_SUCCESS;
}
