#include "base/huge_page_allocator.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace blendindex {
namespace {

// What the advice was asked for last, and what it answers.
struct advice_record final {
    void* start = nullptr;
    std::size_t bytes = 0;
    int calls = 0;
};
advice_record last_advice;

int refused_advice(void* start, std::size_t bytes) {
    last_advice = {start, bytes, last_advice.calls + 1};
    errno = EINVAL;
    return -1;
}

bool aligned_to(const void* block, std::size_t alignment) {
    return reinterpret_cast<std::uintptr_t>(block) % alignment == 0;
}

// Whether any page of [block, block + bytes) is still mapped: mincore fails with ENOMEM on a
// range with pages that are not.
std::size_t page_bytes() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

bool mapped(void* block, std::size_t bytes) {
    std::vector<unsigned char> pages((bytes + page_bytes() - 1) / page_bytes());
    return ::mincore(block, bytes, pages.data()) == 0;
}

// Small blocks come from operator new with no advice; large ones are aligned to a huge page,
// advised over exactly the pages they keep, usable in every byte whether the advice is taken or
// refused, and unmapped when released.
TEST(huge_page_allocator, blocks_by_size_with_the_advice_refused) {
    struct block_case final {
        std::size_t bytes;
        std::size_t alignment;
        bool advised;
    };
    const std::vector<block_case> cases = {
        {1, 8, false},
        {huge_page_bytes - 1, 32, false},
        {huge_page_bytes, 8, true},
        {huge_page_bytes + 1, 16, true},  // a tail of one small page beyond the huge one
        {5 * huge_page_bytes + 12345, 32, true},
    };
    for (const block_case& c : cases) {
        SCOPED_TRACE(c.bytes);
        last_advice = {};
        void* const block = allocate_block(c.bytes, c.alignment, refused_advice);
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(aligned_to(block, c.advised ? huge_page_bytes : c.alignment));
        EXPECT_EQ(last_advice.calls, c.advised ? 1 : 0);
        if (c.advised) {
            EXPECT_EQ(last_advice.start, block);
            EXPECT_EQ(last_advice.bytes,
                      (c.bytes + page_bytes() - 1) / page_bytes() * page_bytes());
        }
        std::memset(block, 0xa5, c.bytes);
        EXPECT_EQ(static_cast<unsigned char*>(block)[c.bytes - 1], 0xa5);
        release_block(block, c.bytes, c.alignment);
        if (c.advised) {
            EXPECT_FALSE(mapped(block, c.bytes));
        }
    }
}

// The default advice, taken or not where huge pages are off, and a vector that grows across the
// threshold and gives its blocks back as it goes.
TEST(huge_page_allocator, vector_keeps_its_values_across_the_threshold) {
    std::vector<std::uint64_t, huge_page_allocator<std::uint64_t>> values;
    const std::size_t count = 3 * huge_page_bytes / sizeof(std::uint64_t);
    for (std::size_t i = 0; i < count; ++i) values.push_back(i * 7919);
    EXPECT_TRUE(aligned_to(values.data(), huge_page_bytes));
    for (std::size_t i = 0; i < count; i += 4099) ASSERT_EQ(values[i], i * 7919);
    values.resize(16);
    values.shrink_to_fit();
    EXPECT_EQ(values[15], 15u * 7919);
}

}  // namespace
}  // namespace blendindex
