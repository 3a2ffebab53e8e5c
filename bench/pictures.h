// The pictures the benchmarks drop, made afresh in a temp folder, and the block
// means that every intake path ends with.
#pragma once

#include "fixtures.h"
#include "ofApp.h"

#include <FreeImage.h>

#include <memory>
#include <string>
#include <vector>

// Smooth colour waves under a fine grain, so a JPEG encoder and decoder do the
// work they do on a photo. Saved as JPEG quality 90 or PNG, by the name's extension.
void writePhotoLike(const std::string& path, PictureSize size);

// A smooth orange-to-navy gradient at 70% opacity, saved as an RGBA PNG: a picture at
// the pixel limit that ImageMagick's default policy (16K pixels a side) will not write.
void writeTranslucentGradient(const std::string& path, PictureSize size);

struct TestPictures {
    TestPictures();

    TempDir folder;
    const std::string large = folder.file("photo-6000x4000.jpg");
    // Sides that are not multiples of the DCT scales.
    const std::string largeOdd = folder.file("photo-6001x4001.jpg");
    const std::string medium = folder.file("photo-3000x2000.jpg");
    const std::string square = folder.file("photo-1024x1024.png");
    // A format whose header FreeImage cannot read without decoding the picture.
    const std::string gif = folder.file("photo-1000x1000.gif");
};

// Mean red, green and blue of each whole block, blocks row by row, in levels.
struct BlockMeans {
    static constexpr int channels = 3;
    int columns = 0;
    int rows = 0;
    std::vector<float> rgb;
};

struct MeanDifference {
    float max = 0;
    float mean = 0;
};

// Absolute differences over the cells both grids have.
MeanDifference difference(const BlockMeans& means, const BlockMeans& reference);
