#include "ofLog.h"

#include <cstdio>

namespace {

const char* levelName(ofLogLevel level) {
    switch (level) {
    case OF_LOG_VERBOSE: return "verbose";
    case OF_LOG_NOTICE: return "notice";
    case OF_LOG_WARNING: return "warning";
    case OF_LOG_ERROR: return "error";
    case OF_LOG_FATAL_ERROR: return "fatal";
    case OF_LOG_SILENT: break;
    }
    return "";
}

} // namespace

void ofLog(ofLogLevel level, const std::string& module, const std::string& message) {
    if (level == OF_LOG_SILENT) {
        return;
    }
    const bool toStderr = level == OF_LOG_ERROR || level == OF_LOG_FATAL_ERROR;
    FILE* stream = toStderr ? stderr : stdout;
    const std::string prefix = module.empty() ? "" : module + ": ";
    std::fprintf(stream, "[%-7s] %s%s\n", levelName(level), prefix.c_str(), message.c_str());
    std::fflush(stream);
}

void ofLogWarning(const std::string& module, const std::string& message) { ofLog(OF_LOG_WARNING, module, message); }
void ofLogError(const std::string& module, const std::string& message) { ofLog(OF_LOG_ERROR, module, message); }
