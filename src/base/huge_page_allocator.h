// Memory for large arrays read at random, such as a selection's per-dataset arrays, which with a
// million datasets span a hundred megabytes: far more than the translation buffers cover in pages
// of 4 KiB, so that each read would cost a walk of the page tables as well as a miss of the caches.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>

namespace blendindex {

// The alignment and the least size of a block that asks for huge pages: one huge page of x86-64
// (and of aarch64 with pages of 4 KiB; with larger pages the advice only fails to apply).
inline constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

// Gives the kernel advice about [start, start + bytes) as madvise does: 0, or -1 with errno set.
using memory_advice = int (*)(void* start, std::size_t bytes);

// The advice asked for by default: huge pages (MADV_HUGEPAGE), where the system has them. Where
// transparent huge pages are off, or the kernel refuses, the block stays on small pages.
int advise_huge_pages(void* start, std::size_t bytes);

// A block of at least bytes bytes, aligned to alignment (a power of two, at most the page size).
// Blocks of huge_page_bytes or more are mapped on their own, aligned to huge_page_bytes, and given
// the advice; whether it is taken or fails, the block serves the same. Smaller ones come from
// operator new. Neither is zeroed as far as the caller may assume. Throws std::bad_alloc when there
// is no memory. Every block is released by release_block with the same bytes and alignment.
void* allocate_block(std::size_t bytes, std::size_t alignment,
                     memory_advice advice = advise_huge_pages);
void release_block(void* block, std::size_t bytes, std::size_t alignment) noexcept;

// For std::vector: blocks of allocate_block, on huge pages where they are large, whose elements
// made without a value are not initialized.
template <typename T>
struct huge_page_allocator {  // not final: std::vector derives from its allocator
    using value_type = T;
    huge_page_allocator() = default;
    template <typename U>
    huge_page_allocator(const huge_page_allocator<U>&) noexcept {}
    T* allocate(std::size_t count) {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(allocate_block(count * sizeof(T), alignof(T)));
    }
    void deallocate(T* block, std::size_t count) noexcept {
        release_block(block, count * sizeof(T), alignof(T));
    }
    // An element made without a value is left as `new U` leaves it, not zeroed: the arrays served
    // are written before they are read, and zeroing them first was one more pass over pages that
    // the system has just cleared (about 100 MB for a calendar of a million datasets).
    template <typename U>
    void construct(U* element) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(element)) U;
    }
    template <typename U, typename... Args>
    void construct(U* element, Args&&... args) {
        ::new (static_cast<void*>(element)) U(static_cast<Args&&>(args)...);
    }
    template <typename U>
    bool operator==(const huge_page_allocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace blendindex
