// Memory for a picture's pixels. A block of a few megabytes is taken in 2 MiB huge
// pages where the system gives them: the pixels are written whole as soon as they
// arrive, and on a machine where each page fault is dear, one fault per 2 MiB instead
// of one per 4 KiB is most of the cost of taking them in. Smaller blocks come from
// the usual allocator.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace ofkit::detail {

template <typename T>
struct HugePageAllocator {
    using value_type = T;
    static constexpr std::size_t hugePage = std::size_t{2} << 20;

    HugePageAllocator() = default;
    template <typename U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > max_size()) {
            throw std::bad_array_new_length();
        }
        if (count * sizeof(T) < hugePage) {
            return std::allocator<T>().allocate(count);
        }
        const std::size_t size = mappedSize(count);
        auto* const pages = static_cast<char*>(alignedPages(size));
        madvise(pages, size, MADV_HUGEPAGE); // a hint: without it, plain pages
        return reinterpret_cast<T*>(pages);
    }

    void deallocate(T* entries, std::size_t count) noexcept {
        if (count * sizeof(T) < hugePage) {
            std::allocator<T>().deallocate(entries, count);
        } else {
            munmap(entries, mappedSize(count));
        }
    }

    static constexpr std::size_t max_size() noexcept { return (std::size_t{1} << 62) / sizeof(T); }

    template <typename U>
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }

private:
    // A huge page must start on a 2 MiB boundary, which older kernels do not pick for
    // a mapping: one huge page more is mapped, and what lies outside the boundaries
    // given back.
    static void* alignedPages(std::size_t size) {
        void* mapped = mmap(nullptr, size + hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            throw std::bad_alloc();
        }
        auto* const start = static_cast<char*>(mapped);
        const std::size_t lead = (hugePage - reinterpret_cast<std::uintptr_t>(start) % hugePage) % hugePage;
        if (lead > 0) {
            munmap(start, lead);
        }
        munmap(start + lead + size, hugePage - lead);
        return start + lead;
    }

    // Whole huge pages, so the last one is not left to small pages.
    static std::size_t mappedSize(std::size_t count) { return (count * sizeof(T) + hugePage - 1) / hugePage * hugePage; }
};

} // namespace ofkit::detail
