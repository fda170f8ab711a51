#include "base/huge_page_allocator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace blendindex {
namespace {

// The system's page: 4 KiB on x86-64, up to 64 KiB on aarch64. Mappings are trimmed in whole ones.
std::size_t small_page_bytes() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

std::size_t round_up(std::size_t bytes, std::size_t unit) {
    return (bytes + unit - 1) / unit * unit;
}

}  // namespace

int advise_huge_pages(void* start, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    return ::madvise(start, bytes, MADV_HUGEPAGE);
#else
    (void)start;
    (void)bytes;
    return -1;
#endif
}

void* allocate_block(std::size_t bytes, std::size_t alignment, memory_advice advice) {
    if (bytes < huge_page_bytes) return ::operator new (bytes, std::align_val_t{alignment});
    // Mapped with a huge page to spare, then trimmed to the first aligned address: a huge page
    // can back only an aligned 2 MiB of the mapping. The tail below a whole huge page stays on
    // small pages, so that the block costs no more memory than its bytes.
    const std::size_t kept = round_up(bytes, small_page_bytes());
    const std::size_t mapped = kept + huge_page_bytes;
    void* const mapping =
        ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    const auto first = reinterpret_cast<std::uintptr_t>(mapping);
    const std::uintptr_t aligned = round_up(first, huge_page_bytes);
    if (aligned != first) ::munmap(mapping, aligned - first);
    const std::uintptr_t end = first + mapped;
    if (end != aligned + kept)
        ::munmap(reinterpret_cast<void*>(aligned + kept), end - aligned - kept);
    void* const block = reinterpret_cast<void*>(aligned);
    (void)advice(block, kept);  // advice only: refused, the block is as good on small pages
    return block;
}

void release_block(void* block, std::size_t bytes, std::size_t alignment) noexcept {
    if (block == nullptr) return;
    if (bytes < huge_page_bytes) {
        ::operator delete (block, std::align_val_t{alignment});
        return;
    }
    ::munmap(block, round_up(bytes, small_page_bytes()));
}

}  // namespace blendindex
