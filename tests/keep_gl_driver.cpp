// Preloaded into tessella by the windowed tests (never part of the program): every GL
// driver the process opens stays loaded until it exits. Mesa unloads its driver when
// the display closes, and LeakSanitizer does not look into an unloaded library, so the
// blocks that only the driver's own globals point to would be reported as leaks from
// an "<unknown module>" at the program's end.
#include <cstring>
#include <dlfcn.h>

extern "C" void* dlopen(const char* file, int mode) {
    using Dlopen = void* (*)(const char*, int);
    static const auto next = reinterpret_cast<Dlopen>(dlsym(RTLD_NEXT, "dlopen"));
    if (file != nullptr && std::strstr(file, "_dri.so") != nullptr) {
        mode |= RTLD_NODELETE;
    }
    return next(file, mode);
}
