// Spreads the pictures over worker processes, each with its own GL context, and
// shows a progress line on stderr when that is a terminal.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Renders one picture; false when it gave no mosaic.
using RenderOne = std::function<bool(const std::string& picture)>;
// Runs in each worker before its first picture and gives the worker's renderer
// (which makes its own context); an empty one when the worker cannot render.
using StartWorker = std::function<RenderOne()>;

// True when every picture was rendered.
bool renderAll(const std::vector<std::string>& pictures, int jobs, const StartWorker& start);
