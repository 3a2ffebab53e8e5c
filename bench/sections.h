// The benchmarks, and the child runs they start in fresh processes.
#pragma once

#include "pictures.h"

#include <string>
#include <vector>

// Drop to first mosaic frame, peak memory and block-mean accuracy, each path in
// fresh processes. The child measures one path: <path name> <picture>.
void benchmarkIntake(const TestPictures& pictures);
int intakeChild(const std::vector<std::string>& arguments);

// One frame's update on a fitted picture against a plain read of its bytes.
void benchmarkAnalysis(const TestPictures& pictures);

// Whole frames in a real window under a private Xvfb, and the real program's CPU
// use at 60 frames per second. The child times frames: <picture, or - for none>.
void benchmarkFrame(const TestPictures& pictures);
int frameChild(const std::vector<std::string>& arguments);

// tessella-render over a folder of photos against ImageMagick's and libvips'
// pixelation of the same photos, in pictures per second.
void benchmarkRender(const TestPictures& pictures);

// One decode through the confined helper against the same decode in this process.
void benchmarkDecoder(const TestPictures& pictures);

// Drops by XDND on the real program's window under a private Xvfb: a file that hangs
// the decoder (the drag source's answer, and Escape during the hang), and many small
// pictures in one drop against the last of them alone. Makes its own files.
void benchmarkDrops(const TestPictures& pictures);
