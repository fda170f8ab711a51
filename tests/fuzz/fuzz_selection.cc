// Draws the blended order for sizes made from the input with every selection strategy and compares
// every record with the plain scan of the reference, and the counters with what was drawn.
//
// The low bit of the first byte picks one of two ways to read the rest, and its top six bits the
// bucket size of one calendar (1 to 48 keys, or 64 to 2^17 keys by powers of two, the largest ones
// scattered in two passes):
// - whole order (low bit 0): up to 64 sizes adding up to at most 100,000 (fewer with many
//   datasets), all of it drawn, so the counters must end equal to the sizes;
// - first draws (low bit 1): up to 64 sizes of any magnitude, of which at most a few ten thousand
//   records are drawn. Only sizes beyond 2^53 give fractions that doubles cannot tell apart, and
//   such sizes can never be drawn to the end.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "order/selection.h"
#include "support/reference_selection.h"
#include "support/kernels_here.h"

namespace {

using blendindex::fuzzing::fuzz_input;

constexpr std::size_t max_datasets = 64;
constexpr std::uint64_t max_total = 100'000;
// Draws times datasets, which bounds the scans of one input.
constexpr std::uint64_t max_work = 250'000;

[[noreturn]] void fail(const char* what, std::uint64_t draw) {
    std::fprintf(stderr, "fuzz_selection: %s at draw %llu\n", what,
                 static_cast<unsigned long long>(draw));
    std::abort();
}

// Each size starts with a byte whose top two bits choose its kind: a small size (0 to 63, so
// zeros and ones come often), a medium one, a multiple of the previous size (equal sizes and
// the ties of multiples), or a large one. Sizes are cut so that the total times the number of
// datasets, the work of one scan over the whole order, stays within max_work.
std::vector<std::uint64_t> whole_order_sizes(fuzz_input& in) {
    std::vector<std::uint64_t> sizes;
    std::uint64_t total = 0;
    while (!in.empty() && sizes.size() < max_datasets && total * (sizes.size() + 1) <= max_work) {
        const std::uint8_t head = in.byte();
        const std::uint64_t low = head & 63;
        std::uint64_t size = 0;
        switch (head >> 6) {
            case 0:
                size = low;
                break;
            case 1:
                size = low << 8 | in.byte();
                break;
            case 2:
                size = (sizes.empty() ? 1 : sizes.back()) * (1 + low % 8);
                break;
            default:
                size = low << 16 | in.bytes(2);
                break;
        }
        size = std::min({size, max_total - total, max_work / (sizes.size() + 1) - total});
        total += size;
        sizes.push_back(size);
    }
    return sizes;
}

// As above but for magnitudes up to 2^64 - 1: a raw 64-bit size, a power of two moved by a small
// signed step, the previous size moved by a small signed step (neighbours that round to the same
// double), or a small size that runs out during the draws.
std::vector<std::uint64_t> first_draws_sizes(fuzz_input& in) {
    std::vector<std::uint64_t> sizes;
    while (!in.empty() && sizes.size() < max_datasets) {
        const std::uint8_t head = in.byte();
        const std::uint64_t low = head & 63;
        const auto step = static_cast<std::uint64_t>(static_cast<std::int8_t>(in.byte()));
        std::uint64_t size = 0;
        switch (head >> 6) {
            case 0:
                size = in.bytes(8);
                break;
            case 1:
                size = (std::uint64_t{1} << low) + step;
                break;  // wraps near 0 and 2^64
            case 2:
                size = (sizes.empty() ? std::uint64_t{1} << 60 : sizes.back()) + step;
                break;
            default:
                size = low;
                break;
        }
        sizes.push_back(size);
    }
    return sizes;
}

std::uint64_t saturating_sum(const std::vector<std::uint64_t>& sizes) {
    std::uint64_t total = 0;
    for (const std::uint64_t size : sizes) {
        if (__builtin_add_overflow(total, size, &total))
            return std::numeric_limits<std::uint64_t>::max();
    }
    return total;
}

// Draws one record at a time, checking the counters after every draw; or, for a calendar or the
// ranks, in pieces of 1 to 600 records through draw_many. The counters of a calendar (also one the
// choice made) cost a pass over the datasets and the bucket, so they are checked some 64 times,
// spread over the draws.
template <typename Selection>
void check_strategy(Selection& selection, const std::vector<std::uint64_t>& sizes,
                    const blendindex::testing::records& expected, std::uint64_t draws) {
    if (selection.number_sampled().size() != sizes.size()) fail("counter count", 0);
    std::vector<std::uint64_t> counted(sizes.size(), 0);
    std::vector<blendindex::BlendedIndexEntry> piece;
    std::uint64_t next_check = 0;
    for (std::uint64_t i = 0; i < draws;) {
        std::uint64_t taken = 1;
        if constexpr (std::is_same_v<Selection, blendindex::calendar_selection> ||
                      std::is_same_v<Selection, blendindex::rank_selection>) {
            taken = std::min<std::uint64_t>(draws - i, 1 + (i * 7 + 3) % 600);
            piece.resize(taken);
            selection.draw_many(piece.data(), taken);
        } else {
            piece.assign(1, selection.draw());
        }
        for (const blendindex::BlendedIndexEntry& got : piece) {
            if (got.dataset_index != expected[i].first) fail("dataset index differs", i);
            if (got.sample_index != expected[i].second) fail("sample index differs", i);
            ++counted[got.dataset_index];
            ++i;
        }
        if (i < next_check && i < draws) continue;
        if (!std::equal(counted.begin(), counted.end(), selection.number_sampled().begin()))
            fail("counters do not follow the draws", i);
        if constexpr (std::is_same_v<Selection, blendindex::calendar_selection> ||
                      std::is_same_v<Selection, blendindex::rank_selection> ||
                      std::is_same_v<Selection, blendindex::proportional_selection>) {
            next_check = i + draws / 64;
        }
    }
    if (draws == saturating_sum(sizes)) {
        if (!std::equal(sizes.begin(), sizes.end(), selection.number_sampled().begin()))
            fail("counters differ from the sizes", draws);
    }
}

// Every strategy on its own, whatever the number of datasets, and the one the choice makes. The
// calendar also runs with buckets of bucket_keys keys, so that small inputs meet many bounds and
// large buckets are scattered in two passes, there with every kernel the processor runs and either
// kind of visit; so do the ranks, with every kernel, for up to eight datasets.
void check_draws(const std::vector<std::uint64_t>& sizes, std::uint64_t draws,
                 std::uint64_t bucket_keys) {
    const blendindex::testing::records expected = blendindex::testing::reference_first_records(
        sizes, std::numeric_limits<double>::infinity(), draws);
    if (draws == saturating_sum(sizes) &&
        !blendindex::testing::every_dataset_drawn_to_its_size(sizes, expected))
        fail("a sample is missing, repeated or out of order", draws);
    blendindex::proportional_selection chosen(sizes);
    check_strategy(chosen, sizes, expected, draws);
    if (sizes.empty()) return;  // only the choice may be made without a dataset
    blendindex::plain_scan_selection scan(sizes);
    check_strategy(scan, sizes, expected, draws);
    blendindex::tournament_selection tree(sizes);
    check_strategy(tree, sizes, expected, draws);
    if (blendindex::calendar_selection::accepts(sizes)) {
        blendindex::calendar_selection calendar(sizes);
        check_strategy(calendar, sizes, expected, draws);
        for (const blendindex::kernel_choice kernel : blendindex::testing::kernels_here()) {
            for (const auto visits : {blendindex::calendar_selection::visit_kind::one_key,
                                      blendindex::calendar_selection::visit_kind::two_keys}) {
                blendindex::calendar_selection other(sizes, {}, bucket_keys, kernel, visits);
                check_strategy(other, sizes, expected, draws);
            }
        }
    }
    if (blendindex::rank_selection::accepts(sizes)) {
        for (const blendindex::kernel_choice kernel : blendindex::testing::kernels_here()) {
            blendindex::rank_selection ranks(sizes, {}, bucket_keys, kernel);
            check_strategy(ranks, sizes, expected, draws);
        }
    }
}

}  // namespace

// Says once which kernels every input runs, and which ones this processor cannot run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::printf("fuzz_selection: %s\n", blendindex::testing::kernels_run_line().c_str());
    std::fflush(stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_input in(data, size);
    const std::uint8_t mode = in.byte();
    // Keys per bucket of the second calendar.
    const std::uint64_t choice = mode >> 2;
    const std::uint64_t bucket_keys =
        choice < 48 ? 1 + choice : std::uint64_t{64} << (choice - 48) % 12;
    if ((mode & 1) == 0) {
        const std::vector<std::uint64_t> sizes = whole_order_sizes(in);
        check_draws(sizes, saturating_sum(sizes), bucket_keys);
        return 0;
    }
    std::uint64_t draws = 1 + in.bytes(2);
    std::vector<std::uint64_t> sizes = first_draws_sizes(in);
    if (!sizes.empty()) draws = std::min(draws, max_work / sizes.size());
    // The selection may be asked for no more draws than there are samples.
    check_draws(sizes, std::min(draws, saturating_sum(sizes)), bucket_keys);
    return 0;
}
