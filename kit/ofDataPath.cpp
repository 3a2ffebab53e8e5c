// Where the files a program names are: its own resources in the data folder
// (relative to the working directory, which is the executable's once the app
// runs), the files of a drop where the drop says they are. Keeps the latest drop's
// entries so that a dropped name is never taken for a resource. Relies on
// std::filesystem and Linux's /proc/self/exe.
#include "ofDataPath.h"
#include "detail/ofPaths.h"

#include "ofLog.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace {

std::string dataPathRoot = "data/";
std::vector<std::string> droppedEntries;

// A browser drops a page's address ("https://host/x.jpg") rather than a file.
bool isWebAddress(const std::string& name) {
    const auto schemeEnd = name.find("://");
    if (schemeEnd == std::string::npos || schemeEnd == 0 || !std::isalpha(static_cast<unsigned char>(name[0]))) {
        return false;
    }
    return std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(schemeEnd), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

bool isDropped(const std::string& name) {
    return std::find(droppedEntries.begin(), droppedEntries.end(), name) != droppedEntries.end();
}

std::string toDataPath(const std::string& name) {
    if (std::filesystem::path(name).is_absolute()) {
        return name;
    }
    return dataPathRoot + name;
}

} // namespace

void ofSetDataPathRoot(const std::string& root) { dataPathRoot = root; }

namespace ofkit::detail {

PicturePath resolvePictureName(const std::string& name) {
    if (isWebAddress(name)) {
        return {name, "a web address, not a file"};
    }
    if (!isDropped(name)) {
        return {toDataPath(name), ""};
    }
    // The window system gives a dropped file's full path; anything else is no file.
    return {name, std::filesystem::path(name).is_absolute() ? "" : "not an absolute path"};
}

void rememberDrop(const std::vector<std::string>& entries) { droppedEntries = entries; }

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
