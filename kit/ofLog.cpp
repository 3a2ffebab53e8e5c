// The console log: formats each report as one line and writes it to stdout or
// stderr. Messages carry text from outside (dropped file names, FreeImage's and
// libtiff's words), so every line is made safe here, once: control characters and
// bytes that are not UTF-8 are written as escapes, and a line can neither forge
// another nor drive the terminal. Relies only on the C library's stdio, and on
// standard output and error being the program's own (see ofOpenClosedStandardStreams).
#include "ofLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <string_view>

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

// The length of the well-formed UTF-8 sequence at the start of the text, 0 if
// there is none: no overlong forms, surrogates or code points past U+10FFFF.
std::size_t utf8SequenceLength(std::string_view text) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf; // the range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    }
    if (length == 0 || text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xbf) {
            return 0;
        }
    }
    return length;
}

// C1 controls (U+0080 to U+009F) act on some terminals as their escape sequences do.
bool isC1Control(std::string_view sequence) {
    return sequence.size() == 2 && static_cast<unsigned char>(sequence[0]) == 0xc2 &&
           static_cast<unsigned char>(sequence[1]) <= 0x9f;
}

void appendEscaped(std::string& out, unsigned char byte) {
    switch (byte) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
    }
    constexpr char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0xf];
}

// Printable ASCII and well-formed UTF-8 other than controls as they are; every
// other byte escaped.
std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto lead = static_cast<unsigned char>(text.front());
        const std::size_t length = lead >= 0x20 && lead < 0x7f ? 1 : lead >= 0x80 ? utf8SequenceLength(text) : 0;
        if (length > 0 && !isC1Control(text.substr(0, length))) {
            out += text.substr(0, length);
            text.remove_prefix(length);
        } else {
            appendEscaped(out, lead); // a C1 control's second byte follows as a lone continuation byte
            text.remove_prefix(1);
        }
    }
    return out;
}

std::string logSubject;

std::string withSubject(const std::string& message) {
    return logSubject.empty() || message.find(logSubject) != std::string::npos ? message
                                                                               : logSubject + ": " + message;
}

} // namespace

void ofSetLogSubject(const std::string& subject) { logSubject = subject; }

void ofLog(ofLogLevel level, const std::string& module, const std::string& message) {
    if (level == OF_LOG_SILENT) {
        return;
    }
    const bool toStderr = level == OF_LOG_ERROR || level == OF_LOG_FATAL_ERROR;
    FILE* stream = toStderr ? stderr : stdout;
    const std::string prefix = module.empty() ? "" : escaped(module) + ": ";
    std::fprintf(stream, "[%-7s] %s%s\n", levelName(level), prefix.c_str(), escaped(withSubject(message)).c_str());
    std::fflush(stream);
}

void ofLogWarning(const std::string& module, const std::string& message) { ofLog(OF_LOG_WARNING, module, message); }
void ofLogError(const std::string& module, const std::string& message) { ofLog(OF_LOG_ERROR, module, message); }

// open() takes the lowest free number: the closed one itself, as every lower
// one is open by then.
void ofOpenClosedStandardStreams() {
    for (const int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(descriptor, F_GETFD) == -1 && errno == EBADF) {
            open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        }
    }
}
