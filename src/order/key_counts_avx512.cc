// The seek's count of keys below a bound, eight datasets at a time with AVX-512F and DQ (for the
// conversions between 64-bit integers and doubles), through target attributes (see
// calendar_kernel_avx2.cc for why).
#include "order/kernel_choice.h"

#if BLENDINDEX_X86_KERNELS

#include <immintrin.h>

#include "order/key_counts.h"

namespace blendindex {
namespace {

// The lanes of keys_below_inside: the product's floor plus one, at most the size, in the lanes
// where the product is clear of integers or the size is 0; the exact search in the others, which
// are few (a bound that equals a key, such as 1/2 for the even sizes). Each double is the one the
// scalar code computes: the conversions are exact below 2^53, the floor of a non-negative double
// is its truncation, and the margin and both differences are the same operations in the same
// order.
[[gnu::target("avx512f,avx512dq"), gnu::always_inline]] inline __m512i eight_counts(
    __m512i sizes, __m512d bound, const std::uint64_t* scalar_sizes, double scalar_bound) {
    const __m512d one = _mm512_set1_pd(1.0);
    const __m512d size_doubles = _mm512_cvtepi64_pd(sizes);
    const __m512d estimate = _mm512_mul_pd(bound, size_doubles);
    const __m512i below = _mm512_cvttpd_epi64(estimate);
    const __m512d floor_estimate = _mm512_cvtepi64_pd(below);
    const __m512d margin = _mm512_mul_pd(_mm512_add_pd(estimate, one), _mm512_set1_pd(0x1p-48));
    const __mmask8 above_floor =
        _mm512_cmp_pd_mask(_mm512_sub_pd(estimate, floor_estimate), margin, _CMP_GT_OQ);
    const __mmask8 below_next = _mm512_cmp_pd_mask(
        _mm512_sub_pd(_mm512_add_pd(floor_estimate, one), estimate), margin, _CMP_GT_OQ);
    const __mmask8 empty = _mm512_cmpeq_epi64_mask(sizes, _mm512_setzero_si512());
    const __mmask8 clear = (above_floor & below_next) | empty;
    // The masked forms of the minimum and below: GCC 12's unmasked ones read an undefined vector,
    // which its warnings flag.
    __m512i counts =
        _mm512_mask_min_epu64(sizes, 0xff, _mm512_add_epi64(below, _mm512_set1_epi64(1)), sizes);
    if (clear != 0xff) [[unlikely]] {
        alignas(64) std::uint64_t lanes[8];
        _mm512_store_si512(lanes, counts);
        for (unsigned lane = 0; lane < 8; ++lane) {
            if ((clear >> lane & 1u) == 0)
                lanes[lane] = keys_below(scalar_bound, scalar_sizes[lane]);
        }
        counts = _mm512_load_si512(lanes);
    }
    return counts;
}

}  // namespace

[[gnu::target("avx512f,avx512dq")]] std::uint64_t keys_below_each_avx512(
    std::span<const std::uint64_t> sizes, double bound, std::uint64_t* below) {
    const __m512d bounds = _mm512_set1_pd(bound);
    __m512i sums = _mm512_setzero_si512();
    std::size_t i = 0;
    for (; sizes.size() - i >= 8; i += 8) {
        const __m512i eight = _mm512_loadu_si512(&sizes[i]);
        const __m512i counts = eight_counts(eight, bounds, &sizes[i], bound);
        if (below != nullptr) _mm512_storeu_si512(below + i, counts);
        sums = _mm512_add_epi64(sums, counts);
    }
    alignas(64) std::uint64_t lane_sums[8];
    _mm512_store_si512(lane_sums, sums);
    std::uint64_t sum = 0;
    for (const std::uint64_t lane_sum : lane_sums) sum += lane_sum;
    for (; i < sizes.size(); ++i) {
        const std::uint64_t count = keys_below_inside(bound, sizes[i]);
        if (below != nullptr) below[i] = count;
        sum += count;
    }
    return sum;
}

}  // namespace blendindex

#endif
