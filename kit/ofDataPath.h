// Data folder: relative resource names are resolved inside a root folder, which is
// itself relative to the working directory (the executable's directory once the
// app runs). Absolute paths are used unchanged.
#pragma once

#include <string>

void ofSetDataPathRoot(const std::string& root);
