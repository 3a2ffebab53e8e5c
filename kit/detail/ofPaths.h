// Path resolution used inside the kit.
#pragma once

#include <string>

namespace ofkit::detail {

// Root followed by the name for a relative name; an absolute path unchanged.
std::string toDataPath(const std::string& name);

// Makes the directory of the running executable the working directory, so the
// data folder is found wherever the program was started from.
void enterExecutableDirectory();

} // namespace ofkit::detail
