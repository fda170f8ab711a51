// Seeks into the blended order for sizes made from the input and compares what a cursor hands out
// with the plain scan of the reference.
//
// The first byte picks the window [a, b) (its two 16-bit fractions of the total follow the sizes)
// and the calendar's bucket size for the second check; its low bit one of two ways to read sizes:
// - small (low bit 0): up to 48 sizes adding up to at most 20,000, whose order the reference
//   draws whole: the counts before a and the records [a, b), fetched in pieces, must be its own;
// - large (low bit 1): up to 16 sizes up to 2^52 (a few beyond), tied, neighbouring or spread,
//   at positions the reference cannot reach: the records after a must carry each dataset's count
//   at a as their sample indices, and the seek after them must give the counts they end at.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "order/record_cursor.h"
#include "order/seek.h"
#include "order/selection.h"
#include "support/reference_selection.h"

namespace {

using blendindex::BlendedIndexEntry;
using blendindex::fuzzing::fuzz_input;

constexpr std::uint64_t max_total = 20'000;
constexpr std::uint64_t two_to_52 = std::uint64_t{1} << 52;

[[noreturn]] void fail(const char* what, std::uint64_t position) {
    std::fprintf(stderr, "fuzz_seek: %s at position %llu\n", what,
                 static_cast<unsigned long long>(position));
    std::abort();
}

std::vector<std::uint64_t> small_sizes(fuzz_input& in) {
    std::vector<std::uint64_t> sizes;
    std::uint64_t total = 0;
    while (!in.empty() && sizes.size() < 48 && total < max_total) {
        const std::uint8_t head = in.byte();
        std::uint64_t size = head & 63;
        if (head >> 6 == 1) size = (size << 8) | in.byte();
        if (head >> 6 == 2) size = (sizes.empty() ? 1 : sizes.back()) * (1 + size % 4);
        size = std::min(size, max_total - total);
        total += size;
        sizes.push_back(size);
    }
    return sizes;
}

// Sizes whose total stays below 2^62, so that any position fits; some beyond 2^52, where the seek
// bisects on fractions that several draws can share.
std::vector<std::uint64_t> large_sizes(fuzz_input& in, bool& beyond_calendar) {
    std::vector<std::uint64_t> sizes;
    beyond_calendar = false;
    while (!in.empty() && sizes.size() < 16) {
        const std::uint8_t head = in.byte();
        const std::uint64_t low = head & 63;
        const auto step = static_cast<std::uint64_t>(static_cast<std::int8_t>(in.byte()));
        std::uint64_t size = 0;
        switch (head >> 6) {
            case 0:
                size = in.bytes(7) % (two_to_52 + 1);
                break;
            case 1:
                size = (std::uint64_t{1} << (low % 53)) + step;
                break;
            case 2:
                size = (sizes.empty() ? two_to_52 : sizes.back()) + step;
                break;
            default:
                size = low;
                break;
        }
        size = std::min(size, std::uint64_t{1} << 58);
        beyond_calendar = beyond_calendar || size > two_to_52;
        sizes.push_back(size);
    }
    return sizes;
}

std::uint64_t total_of(const std::vector<std::uint64_t>& sizes) {
    std::uint64_t total = 0;
    for (const std::uint64_t size : sizes) total += size;
    return total;
}

// A point of [0, total] from a 16-bit fraction, also landing at 0, 1, total - 1 and total.
std::uint64_t position_in(std::uint64_t total, std::uint64_t fraction) {
    if (fraction < 4) {
        const std::uint64_t ends[] = {0, std::min<std::uint64_t>(1, total),
                                      total == 0 ? 0 : total - 1, total};
        return ends[fraction];
    }
    const __uint128_t scaled = static_cast<__uint128_t>(total) * fraction;
    return static_cast<std::uint64_t>(scaled >> 16);
}

std::vector<BlendedIndexEntry> fetch(blendindex::record_cursor& cursor, std::uint64_t count,
                                     std::size_t piece) {
    std::vector<BlendedIndexEntry> got(count);
    std::uint64_t filled = 0;
    while (filled < count) {
        const auto result =
            cursor.fill(got.data() + filled, std::min<std::uint64_t>(piece, count - filled));
        if (result.error) fail("a fill failed", filled);
        if (result.written == 0) fail("a fill stopped short", cursor.position());
        filled += result.written;
    }
    if (cursor.fill(got.data(), 1).written != 0) fail("a fill went past the stop", count);
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_input in(data, size);
    const std::uint8_t mode = in.byte();
    const std::size_t piece = 1 + (mode >> 1) % 700;
    bool beyond_calendar = false;
    const std::vector<std::uint64_t> sizes =
        (mode & 1) == 0 ? small_sizes(in) : large_sizes(in, beyond_calendar);
    const std::uint64_t total = total_of(sizes);
    std::uint64_t a = position_in(total, in.bytes(2));
    std::uint64_t b = position_in(total, in.bytes(2));
    if (a > b) std::swap(a, b);

    if ((mode & 1) == 0) {
        const blendindex::testing::records order = blendindex::testing::reference_first_records(
            sizes, std::numeric_limits<double>::infinity(), total);
        const std::vector<std::uint64_t> counts = blendindex::counts_before(sizes, a);
        std::vector<std::uint64_t> expected(sizes.size(), 0);
        for (std::uint64_t i = 0; i < a; ++i) ++expected[order[i].first];
        if (counts != expected) fail("counts differ from the scan's", a);
        auto opened = blendindex::record_cursor::open(sizes, a, b);
        if (!opened.cursor) fail("the cursor did not open", a);
        const std::vector<BlendedIndexEntry> got = fetch(*opened.cursor, b - a, piece);
        for (std::uint64_t i = a; i < b; ++i) {
            if (got[i - a].dataset_index != order[i].first ||
                got[i - a].sample_index != order[i].second)
                fail("a record differs from the scan's", i);
        }
        return 0;
    }

    const std::uint64_t after = std::min<std::uint64_t>(total - a, 2000);
    std::vector<std::uint64_t> counts = blendindex::counts_before(sizes, a);
    auto opened = blendindex::record_cursor::open(sizes, a, a + after);
    if (!opened.cursor) fail("the cursor did not open", a);
    const std::vector<BlendedIndexEntry> got = fetch(*opened.cursor, after, piece);
    for (std::uint64_t i = 0; i < after; ++i) {
        const BlendedIndexEntry& e = got[i];
        if (e.dataset_index >= sizes.size() || e.sample_index != counts[e.dataset_index]++)
            fail("a record does not follow the counts", a + i);
        // Beyond 2^52 the scan itself can draw a finished dataset once more near the end, where
        // another's last fraction rounds to 1.0 and the finished one has the lower index.
        if (!beyond_calendar && e.sample_index >= sizes[e.dataset_index])
            fail("a sample beyond its dataset", a + i);
    }
    if (counts != blendindex::counts_before(sizes, a + after)) fail("seek and stream differ", a);
    return 0;
}
