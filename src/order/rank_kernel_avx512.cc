// The ranks' AVX-512 kernel, for processors with AVX-512F and FMA besides what AVX2 needs: eight
// keys at a time in the arithmetic of the four-key kernels (see rank_placement.h), through target
// attributes (see calendar_kernel_avx2.cc for why).
#include "order/kernel_choice.h"

#if BLENDINDEX_X86_KERNELS

#include <immintrin.h>

#include "order/rank_placement.h"

namespace blendindex::rank_steps {
namespace {

// The same arithmetic, eight keys at a time with AVX-512 (at 8 datasets a sixth to two fifths
// faster than four at a time, where the processor runs it at full width).
template <std::size_t rival_count, bool with_ties>
[[gnu::target("avx512f,fma"), gnu::always_inline]] inline std::uint64_t place_eight_keys(
    const placement& p, BlendedIndexEntry* records) {
    const __m512d below_shift = _mm512_set1_pd(0x1p52 - 0.5);
    const __m512d shift = _mm512_set1_pd(0x1p52);
    const __m512d eight = _mm512_set1_pd(8.0);
    const rival_terms<rival_count> terms = terms_of<rival_count, with_ties>(p);
    __m512d ratios[rival_count];
    __m512d limits[rival_count];
    for (std::size_t j = 0; j < rival_count; ++j) {
        ratios[j] = _mm512_set1_pd(terms.ratios[j]);
        limits[j] = _mm512_set1_pd(terms.limits[j]);
    }
    const __m512i offsets = _mm512_set1_epi64(static_cast<long long>(terms.offset));
    __m512d k = _mm512_add_pd(_mm512_set1_pd(small_to_double(p.first)),
                              _mm512_setr_pd(0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0));
    alignas(64) std::uint64_t ranks[8];
    std::uint64_t fixed_up = 0;
    for (std::uint64_t at = p.first; at < p.end; at += 8) {
        __m512i placed = _mm512_add_epi64(_mm512_castpd_si512(_mm512_add_pd(k, shift)), offsets);
        __mmask8 clear = 0xff;
#pragma GCC unroll 8
        for (std::size_t j = 0; j < rival_count; ++j) {
            if (with_ties && terms.tying[j]) {
                const __m512d u = _mm512_fmadd_pd(k, ratios[j], limits[j]);
                placed = _mm512_add_epi64(placed, _mm512_castpd_si512(_mm512_add_pd(u, shift)));
                continue;
            }
            // max with every lane masked in: the unmasked form starts from an undefined vector,
            // which GCC 12 takes for an uninitialized one.
            const __m512d t =
                _mm512_mask_max_pd(shift, 0xff, _mm512_fmadd_pd(k, ratios[j], below_shift), shift);
            const __m512d g = _mm512_fmsub_pd(k, ratios[j], _mm512_sub_pd(t, below_shift));
            clear &= _mm512_cmp_pd_mask(_mm512_abs_pd(g), limits[j], _CMP_LT_OQ);
            placed = _mm512_add_epi64(placed, _mm512_castpd_si512(t));
        }
        _mm512_store_si512(ranks, placed);
        if (clear == 0xff && p.end - at >= 8) [[likely]] {
#pragma GCC unroll 8
            for (std::uint64_t lane = 0; lane < 8; ++lane) {
                records[ranks[lane]] = {p.dataset, at + lane};
            }
        } else {
            fixed_up += place_one_by_one(p, at, std::min<std::uint64_t>(p.end - at, 8), clear,
                                         ranks, records);
        }
        k = _mm512_add_pd(k, eight);
    }
    return fixed_up;
}

template <bool with_ties>
[[gnu::target("avx512f,fma"), gnu::always_inline]] inline std::uint64_t place_eight_keys_of_any(
    const placement& p, BlendedIndexEntry* records) {
    switch (p.rival_count) {
        case 1:
            return place_eight_keys<1, with_ties>(p, records);
        case 2:
            return place_eight_keys<2, with_ties>(p, records);
        case 3:
            return place_eight_keys<3, with_ties>(p, records);
        case 4:
            return place_eight_keys<4, with_ties>(p, records);
        case 5:
            return place_eight_keys<5, with_ties>(p, records);
        case 6:
            return place_eight_keys<6, with_ties>(p, records);
        default:
            return place_eight_keys<7, with_ties>(p, records);
    }
}

}  // namespace

// The kernels as the constructor picks them by what the processor has, each without the
// arithmetic of ties where no rival ties often.
[[gnu::target("avx512f,fma")]] std::uint64_t place_keys_avx512(const placement& p,
                                                               BlendedIndexEntry* records) {
    return p.ties_often ? place_eight_keys_of_any<true>(p, records)
                        : place_eight_keys_of_any<false>(p, records);
}

}  // namespace blendindex::rank_steps

#endif  // BLENDINDEX_X86_KERNELS
