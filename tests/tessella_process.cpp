#include "tessella_process.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

const std::filesystem::path bundledExecutable = TESSELLA_EXECUTABLE;
const std::filesystem::path dataDir = TESSELLA_DATA_DIR;

std::vector<std::string> programEnvironment(const xharness::Xvfb& xvfb) {
    const char* inheritedAsanOptions = std::getenv("ASAN_OPTIONS");
    // No Wayland display: in a Wayland session the program would open its window there.
    return {"DISPLAY=" + xvfb.display(), "WAYLAND_DISPLAY=", std::string("LD_PRELOAD=") + TESSELLA_KEEP_GL_DRIVER,
            "ASAN_OPTIONS=" + std::string(inheritedAsanOptions ? inheritedAsanOptions : "") +
                ":verify_asan_link_order=0"};
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string loadErrorLine(const std::string& path) {
    return "[error  ] ofImage: loadImage(): couldn't load image from \"" + path + "\"";
}

Tessella::Tessella(const xharness::Xvfb& xvfb, const TempDir& logs, const std::filesystem::path& executable,
                   const std::string& workingDirectory)
    : stdoutPath(logs.file("stdout.txt")), stderrPath(logs.file("stderr.txt")),
      process({.argv = {executable.string()},
               .environment = programEnvironment(xvfb),
               .workingDirectory = workingDirectory,
               .stdoutPath = stdoutPath,
               .stderrPath = stderrPath}),
      client(xvfb.display()), window(client.findWindowByPid(process.pid(), std::chrono::seconds(10))) {}

bool Tessella::showsFirstFrame() {
    return window != 0 && eventually([&] {
               const xharness::Image shot = client.grab(window);
               return shot.at(shot.width - 1, shot.height - 1) == backgroundGrey;
           });
}

bool Tessella::logged(const std::string& stream, const std::string& line) {
    return eventually([&] { return readFile(stream).find(line + "\n") != std::string::npos; });
}
