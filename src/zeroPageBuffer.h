// Large arrays of numbers kept in memory taken straight from the system as fresh
// pages. The system fills a page with zeros only when it is first touched, so the
// entries of a new array are 0 without being written, and the part of a long array
// that is never written costs neither time nor memory.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace zero_pages {

template <typename T>
struct Allocator {
    static_assert(std::is_arithmetic_v<T>, "all-zero bytes must be the value 0");
    using value_type = T;

    Allocator() = default;
    template <typename U>
    Allocator(const Allocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        void* pages = mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) {
            throw std::bad_alloc();
        }
        // A huge page would bring 2 MB into memory at the first write of an entry.
        madvise(pages, count * sizeof(T), MADV_NOHUGEPAGE);
        return static_cast<T*>(pages);
    }

    void deallocate(T* entries, std::size_t count) noexcept { munmap(entries, count * sizeof(T)); }

    // A new entry is already 0 in its fresh page; writing it would touch the page.
    template <typename U>
    void construct(U*) noexcept {}
    template <typename U, typename... Arguments>
    void construct(U* entry, Arguments&&... arguments) {
        ::new (static_cast<void*>(entry)) U(std::forward<Arguments>(arguments)...);
    }

    friend bool operator==(const Allocator&, const Allocator&) { return true; }
};

} // namespace zero_pages

// An array of numbers that starts as zeros in untouched pages and keeps track of
// how far it has been written, so that a resize copies only the written part: the
// rest of the new array is zeros already, and its pages stay untouched.
template <typename T>
class ZeroPageBuffer {
public:
    std::size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }
    const T& operator[](std::size_t k) const { return entries[k]; }
    auto begin() const { return entries.begin(); }
    auto end() const { return entries.end(); }

    void set(std::size_t k, T value) {
        entries[k] = value;
        written = std::max(written, k + 1);
    }

    // Keeps the values that remain and adds zeros. The new length always gets a
    // new buffer, never spare capacity (which would hold old values): so a shorter
    // buffer gives its memory back and a longer one starts in fresh pages.
    void resize(std::size_t length) {
        if (length == entries.size()) {
            return;
        }
        Entries resized(length);
        written = std::min(written, length);
        std::copy_n(entries.begin(), written, resized.begin());
        entries = std::move(resized);
    }

    friend bool operator==(const ZeroPageBuffer& a, const ZeroPageBuffer& b) { return a.entries == b.entries; }

private:
    using Entries = std::vector<T, zero_pages::Allocator<T>>;
    Entries entries;
    std::size_t written = 0; // entries from here on are all 0
};
