// Stands in for a machine short of memory: linked into a program, every allocation
// of 32 MiB or more fails as new fails with little memory left, and all else is
// allocated. A mosaic of a few thousand cells needs none that large; one of half a
// million cells does.
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
constexpr std::size_t largestGiven = std::size_t{32} << 20;
}

void* operator new(std::size_t size) {
    if (size < largestGiven) {
        if (void* memory = std::malloc(size == 0 ? 1 : size)) {
            return memory;
        }
    }
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
