// Preloaded into tessella by the windowed tests, and linked into the tests that open
// windows in their own process (never part of the program): every GL driver the
// process opens stays loaded until it exits. GLFW and libglvnd unload the vendor
// library (libGLX_mesa, libEGL_mesa, and with them the driver) when the display
// closes, as Mesa unloads its *_dri.so, and LeakSanitizer does not look into an
// unloaded library: the blocks that only the driver's own globals point to would be
// reported as leaks at the process's end.
#include <array>
#include <cstring>
#include <dlfcn.h>

extern "C" void* dlopen(const char* file, int mode) {
    using Dlopen = void* (*)(const char*, int);
    static const auto next = reinterpret_cast<Dlopen>(dlsym(RTLD_NEXT, "dlopen"));
    static constexpr std::array drivers{"_dri.so", "libGLX", "libEGL"};
    for (const char* driver : drivers) {
        if (file != nullptr && std::strstr(file, driver) != nullptr) {
            mode |= RTLD_NODELETE;
        }
    }
    return next(file, mode);
}
