// Counting the keys below one bound in many datasets at once: the passes of the seek, where the
// sizes are long arrays and one bound is tried against all of them.
#pragma once

#include <cstdint>
#include <span>

#include "order/fraction_keys.h"
#include "order/kernel_choice.h"

namespace blendindex {

// keys_below(bound, size) for sizes of at most largest_keyed_size and a bound in (0, 1), inlined:
// the floor of the product plus one where it lies clear of integers (or the size is 0, whose
// count that gives too), the exact search of keys_below otherwise. The same value as keys_below,
// since end_of_keys_below takes the same first step, with no division.
[[gnu::always_inline]] inline std::uint64_t keys_below_inside(double bound, std::uint64_t size) {
    const double estimate = bound * small_to_double(size);
    const std::uint64_t below = static_cast<std::uint64_t>(static_cast<std::int64_t>(estimate));
    if (clear_of_integers(estimate, small_to_double(below)) | (size == 0)) [[likely]] {
        return std::min(below + 1, size);
    }
    return keys_below(bound, size);
}

// keys_below(bound, size) for every size of sizes, each of at most largest_keyed_size, written
// to below[i] when below is not empty (then as long as sizes), and their sum, which must fit in
// 64 bits. Any bound; in (0, 1) with the kernel's vectors (AVX-512 for avx512, the portable loop
// otherwise), which compare the very doubles of the scalar test, lane by lane.
std::uint64_t keys_below_each(std::span<const std::uint64_t> sizes, double bound,
                              std::span<std::uint64_t> below, kernel_choice kernel);

#if BLENDINDEX_X86_KERNELS
// The same for a bound in (0, 1), eight sizes at a time (in key_counts_avx512.cc).
std::uint64_t keys_below_each_avx512(std::span<const std::uint64_t> sizes, double bound,
                                     std::uint64_t* below);
#endif

}  // namespace blendindex
