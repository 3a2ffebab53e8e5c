// Path resolution used inside the kit.
#pragma once

#include <string>
#include <vector>

namespace ofkit::detail {

// The file a picture's name stands for, or why the name cannot stand for one.
struct PicturePath {
    std::string path;    // as it is to be opened and logged
    std::string problem; // empty when the path may be opened
};

// A name from the latest drop is used as it is; any other name is one of the
// program's own resources: a relative one lies in the data folder.
PicturePath resolvePictureName(const std::string& name);

// Keeps the entries of a drop, as the window system handed them over, until the next drop.
void rememberDrop(const std::vector<std::string>& entries);

// Makes the directory of the running executable the working directory, so the
// data folder is found wherever the program was started from.
void enterExecutableDirectory();

} // namespace ofkit::detail
