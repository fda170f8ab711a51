/*
 * Counts the keys below a bound for each size and returns the sum, by one of three routes: a
 * shortcut for bounds outside (0, 1), the AVX-512 kernel, or a scalar loop that avx2 shares with
 * portable.
 */
#include "order/key_counts.h"

#include <algorithm>

namespace blendindex {
namespace {

// store is a compile-time choice, so the loop that only sums carries no test or write per size.
template <bool store>
std::uint64_t keys_below_portable(std::span<const std::uint64_t> sizes, double bound,
                                  std::uint64_t* below) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::uint64_t count = keys_below_inside(bound, sizes[i]);
        if constexpr (store) below[i] = count;
        sum += count;
    }
    return sum;
}

}  // namespace

std::uint64_t keys_below_each(std::span<const std::uint64_t> sizes, double bound,
                              std::span<std::uint64_t> below, kernel_choice kernel) {
    std::uint64_t* const out = below.empty() ? nullptr : below.data();
    // No key lies below 0.0, and every key below 1.0; neither needs a product.
    if (!(bound > 0.0) || bound >= 1.0) {
        // A NaN bound also lands here, as it fails bound > 0.0, and counts 0 for every size.
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const std::uint64_t count = bound >= 1.0 ? sizes[i] : 0;
            if (out != nullptr) out[i] = count;
            sum += count;
        }
        return sum;
    }
#if BLENDINDEX_X86_KERNELS
    if (kernel == kernel_choice::avx512) return keys_below_each_avx512(sizes, bound, out);
#else
    (void)kernel;
#endif
    return out != nullptr ? keys_below_portable<true>(sizes, bound, out)
                          : keys_below_portable<false>(sizes, bound, nullptr);
}

}  // namespace blendindex
