// Spreads the pictures over worker processes, each with its own GL context. Every
// line the workers log comes through the parent, which keeps a progress line last
// on a terminal and ends it with a summary. A worker ends with the renderer (it
// gets a signal when the parent dies, and the parent passes on a termination); a
// worker killed by a signal is reported with its picture, and another takes the
// pictures left.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Renders picture k of the batch; false when it gave no mosaic.
using RenderOne = std::function<bool(std::size_t picture)>;
// Runs in each worker before its first picture and gives the worker's renderer
// (which makes its own context); an empty one when the worker cannot render.
using StartWorker = std::function<RenderOne()>;

struct Batch {
    std::vector<std::string> pictures; // as lines name them
    int jobs = 1;
    bool quiet = false; // errors only, no progress
    // The path standard input is read by (empty when it is not): lines that quote
    // it name it "standard input" instead.
    std::string standardInputFile;
};

// True when every picture was rendered. Ended by a termination signal, the
// renderer ends by it too, once its workers have.
bool renderAll(const Batch& batch, const StartWorker& start);
