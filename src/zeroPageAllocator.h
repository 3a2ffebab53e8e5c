// Memory for large arrays of numbers taken straight from the system as fresh pages.
// The system fills a page with zeros only when it is first touched, so the entries
// of a new array are 0 without being written, and the part of a long array that is
// never used costs neither time nor memory.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

template <typename T>
struct ZeroPageAllocator {
    static_assert(std::is_arithmetic_v<T>, "all-zero bytes must be the value 0");
    using value_type = T;

    ZeroPageAllocator() = default;
    template <typename U>
    ZeroPageAllocator(const ZeroPageAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        void* pages = mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(pages);
    }

    void deallocate(T* entries, std::size_t count) noexcept { munmap(entries, count * sizeof(T)); }

    // A new entry is already 0 in its fresh page; writing it would touch the page.
    // So an array must only grow into new storage, never into spare capacity.
    template <typename U>
    void construct(U*) noexcept {}
    template <typename U, typename... Arguments>
    void construct(U* entry, Arguments&&... arguments) {
        ::new (static_cast<void*>(entry)) U(std::forward<Arguments>(arguments)...);
    }

    friend bool operator==(const ZeroPageAllocator&, const ZeroPageAllocator&) { return true; }
};
