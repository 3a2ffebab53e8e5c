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

// Debian 13's Mesa (25.0) leaves its GLX state allocated when the display closes, about
// 100 KB in some 480 blocks whoever opened the window: the driver's leak, not one the
// program could free. Kept loaded (above), its frames can be named here.
// Its count is not printed: a program whose standard error is a closed pipe would end
// on SIGPIPE.
extern "C" const char* __lsan_default_suppressions() { return "leak:libGLX_mesa.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
