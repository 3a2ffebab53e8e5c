#include "ofDataPath.h"
#include "detail/ofPaths.h"

#include "ofLog.h"

#include <filesystem>
#include <system_error>

namespace {

std::string dataPathRoot = "data/";

} // namespace

void ofSetDataPathRoot(const std::string& root) { dataPathRoot = root; }

namespace ofkit::detail {

std::string toDataPath(const std::string& name) {
    if (std::filesystem::path(name).is_absolute()) {
        return name;
    }
    return dataPathRoot + name;
}

void enterExecutableDirectory() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        std::filesystem::current_path(executable.parent_path(), error);
    }
    if (error) {
        ofLogWarning("ofDataPath", "cannot enter the executable's directory: " + error.message());
    }
}

} // namespace ofkit::detail
