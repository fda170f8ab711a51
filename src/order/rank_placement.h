// What the ranks' kernels share: a bucket's share of one dataset's keys and the rivals they count,
// the exact count of the fix-up, and the four-keys-at-a-time arithmetic that the portable and the
// AVX2 kernel both inline. The kernels themselves are in rank_selection.cc (portable),
// rank_kernel_avx2.cc and rank_kernel_avx512.cc.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "format/index_format.h"
#include "order/fraction_keys.h"
#include "order/rank_selection.h"
#include "order/vector_lanes.h"

namespace blendindex {
namespace rank_steps {

// The datasets of a bucket whose keys the one being placed must count.
struct rival final {
    double size;
    std::uint64_t size_count;
    std::uint64_t walked;  // its keys below the bucket
    bool wins_ties;        // a lower index than the dataset being placed
    // Its size over the placed dataset's, and the distance from integers that a product of that
    // ratio and a key must keep (see place_keys).
    double ratio;
    double margin;
    // Its counts near integers are ties (rank_selection::ties_often).
    bool ties_often;
};

// The keys first .. end - 1 of dataset, a bucket's share of them, and the datasets they count.
struct placement final {
    std::uint64_t dataset;
    std::uint64_t first;
    std::uint64_t end;
    double size;
    const rival* rivals;
    std::size_t rival_count;
    // A key's rank is k + rank_offset + the rivals' counts, modulo 2^64: -first less the rivals'
    // walked keys.
    std::uint64_t rank_offset;
    bool ties_often;  // whether any rival ties often
};

// The keys of a rival before (f, placed dataset), by the divisions the scan would compare.
inline std::uint64_t exact_count_before(double f, const rival& r) {
    const auto before = [&](std::uint64_t m) {
        const double q = small_to_double(m) / r.size;
        return r.wins_ties ? q <= f : q < f;
    };
    std::uint64_t m = std::min(static_cast<std::uint64_t>(f * r.size), r.size_count);
    while (m < r.size_count && before(m)) ++m;
    while (m > 0 && !before(m - 1)) --m;
    return m;
}

inline std::uint64_t exact_rank(const placement& p, std::uint64_t k) {
    const double f = small_to_double(k) / p.size;
    std::uint64_t rank = k - p.first;
    for (std::size_t j = 0; j < p.rival_count; ++j) {
        rank += exact_count_before(f, p.rivals[j]) - p.rivals[j].walked;
    }
    return rank;
}

// The kernels below put every key of a placement at its rank in records, four or eight keys at a
// time, and return the number of keys they fixed up.
//
// The count of a rival of size s' before key k of a dataset of size s is floor(x) + 1 for x =
// k s' / s when x lies clear of integers, whatever the roundings of k / s and m / s' (see
// rank_selection). The estimate y = k x (s' / s) (its product rounded, or exact where FMA fuses
// it with the sums after it) is within a relative 2^-52 of x. t = y + (2^52 - 1/2), rounded, and
// raised to 2^52 where y < 1/2 leaves it below, is a double of [2^52, 2^53], whose spacing is 1:
// it holds an integer f in its low bits, and
// g = y - (f + 1/2) then tells how far y lies from f and f + 1. When |g| < 1/2 - margin, with
// margin = (s' + 1) 2^-48 >= (x + 1) 2^-48, y lies between f and f + 1 by more than the margin, so
// x does too, and by more than the roundings of the two quotients reach: the count is f + 1. Both
// comparisons hold for the rounded values only if they hold for the exact ones, so the roundings
// of g can only send a key to the fix-up, which counts with the very divisions of the scan.
//
// With with_ties, a rival that ties often (rank_selection::ties_often) is counted without the
// test: its x is an integer n or lies at least 1 / q > 4 margins from integers, so u = y + 2
// margins where it wins ties, y - 2 margins where it loses them, is at least a margin from
// integers, and floor(u) + 1 is the count: n + 1 or n at a tie, floor(x) + 1 elsewhere. As u is
// no integer, (u + 1/2) + 2^52, rounded, is 2^52 + floor(u) + 1. Sizes that make many keys tie
// (equal ones, multiples) would otherwise send nearly every key to the fix-up.
// What the kernels hold for each of rival_count rivals.
template <std::size_t rival_count>
struct rival_terms final {
    double ratios[rival_count];
    // The bound on |g|, or for a rival that ties often, u + 1/2 - y.
    double limits[rival_count];
    bool tying[rival_count];
    // The sum of the words of the t's and of k + 2^52 is the rank plus rival_count + 1 times the
    // word of 2^52, less one per rival not tying often, less this: all of it modulo 2^64.
    std::uint64_t offset;
};

template <std::size_t rival_count, bool with_ties>
[[gnu::always_inline]] inline rival_terms<rival_count> terms_of(const placement& p) {
    rival_terms<rival_count> terms;
    std::uint64_t tying_count = 0;
    for (std::size_t j = 0; j < rival_count; ++j) {
        const rival& r = p.rivals[j];
        terms.tying[j] = with_ties && r.ties_often;
        tying_count += terms.tying[j];
        terms.ratios[j] = r.ratio;
        terms.limits[j] = !terms.tying[j] ? 0.5 - r.margin
                          : r.wins_ties   ? 0.5 + 2.0 * r.margin
                                          : 0.5 - 2.0 * r.margin;
    }
    terms.offset = p.rank_offset + rival_count - tying_count -
                   (rival_count + 1) * std::bit_cast<std::uint64_t>(0x1p52);
    return terms;
}

// Puts keys at .. at + lanes - 1 at their ranks, those whose bit of clear is 0 at the rank the
// fix-up counts; returns how many it fixed up.
[[gnu::always_inline]] inline std::uint64_t place_one_by_one(const placement& p, std::uint64_t at,
                                                             std::uint64_t lanes, unsigned clear,
                                                             const std::uint64_t* ranks,
                                                             BlendedIndexEntry* records) {
    std::uint64_t fixed_up = 0;
    for (std::uint64_t lane = 0; lane < lanes; ++lane) {
        const bool fix = (clear >> lane & 1) == 0;
        fixed_up += fix;
        records[fix ? exact_rank(p, at + lane) : ranks[lane]] = {p.dataset, at + lane};
    }
    return fixed_up;
}

// The kernel for rival_count rivals, four keys at a time.
template <std::size_t rival_count, bool with_ties>
[[gnu::always_inline]] inline std::uint64_t place_keys(const placement& p,
                                                       BlendedIndexEntry* records) {
    const four_doubles below_shift = {0x1p52 - 0.5, 0x1p52 - 0.5, 0x1p52 - 0.5, 0x1p52 - 0.5};
    const four_doubles shift = {0x1p52, 0x1p52, 0x1p52, 0x1p52};
    const four_doubles four = {4.0, 4.0, 4.0, 4.0};
    constexpr long long magnitude = 0x7fff'ffff'ffff'ffff;  // all bits of a double but its sign
    const four_masks magnitude_bits = {magnitude, magnitude, magnitude, magnitude};
    const rival_terms<rival_count> terms = terms_of<rival_count, with_ties>(p);
    four_doubles ratios[rival_count];
    four_doubles limits[rival_count];
    for (std::size_t j = 0; j < rival_count; ++j) {
        const double ratio = terms.ratios[j];
        const double limit = terms.limits[j];
        ratios[j] = four_doubles{ratio, ratio, ratio, ratio};
        limits[j] = four_doubles{limit, limit, limit, limit};
    }
    const four_words offsets = {terms.offset, terms.offset, terms.offset, terms.offset};
    const double first = small_to_double(p.first);
    four_doubles k = {first, first + 1.0, first + 2.0, first + 3.0};
    std::uint64_t fixed_up = 0;
    // The last four may reach past the end: their arithmetic is as sound there, and only the keys
    // below the end are stored (fixing up the keys of each tail one by one took a sixth of the time
    // at 8 datasets, in divisions that wait on each other).
    for (std::uint64_t at = p.first; at < p.end; at += 4) {
        four_words placed = (four_words)(k + shift) + offsets;
        four_masks clear = {-1, -1, -1, -1};  // lanes with every estimate far from integers
#pragma GCC unroll 8
        for (std::size_t j = 0; j < rival_count; ++j) {
            if (with_ties && terms.tying[j]) {
                placed += (four_words)((k * ratios[j] + limits[j]) + shift);
                continue;
            }
            four_doubles t = k * ratios[j] + below_shift;
            t = t < shift ? shift : t;  // y below 1/2 rounds into the binade below 2^52
            const four_doubles g = k * ratios[j] - (t - below_shift);
            clear &= (four_doubles)((four_masks)g & magnitude_bits) < limits[j];
            placed += (four_words)t;
        }
        if ((clear[0] & clear[1] & clear[2] & clear[3]) == -1 && p.end - at >= 4) [[likely]] {
            records[placed[0]] = {p.dataset, at};
            records[placed[1]] = {p.dataset, at + 1};
            records[placed[2]] = {p.dataset, at + 2};
            records[placed[3]] = {p.dataset, at + 3};
        } else {
            const std::uint64_t ranks[4] = {placed[0], placed[1], placed[2], placed[3]};
            const unsigned clear_bits =
                (clear[0] & 1) | (clear[1] & 2) | (clear[2] & 4) | (clear[3] & 8);
            fixed_up += place_one_by_one(p, at, std::min<std::uint64_t>(p.end - at, 4), clear_bits,
                                         ranks, records);
        }
        k += four;
    }
    return fixed_up;
}

// The kernels for every number of rivals a bucket can have.
template <bool with_ties>
[[gnu::always_inline]] inline std::uint64_t place_keys_of_any(const placement& p,
                                                              BlendedIndexEntry* records) {
    static_assert(rank_selection::most_datasets == 8, "one case per number of rivals");
    switch (p.rival_count) {
        case 1:
            return place_keys<1, with_ties>(p, records);
        case 2:
            return place_keys<2, with_ties>(p, records);
        case 3:
            return place_keys<3, with_ties>(p, records);
        case 4:
            return place_keys<4, with_ties>(p, records);
        case 5:
            return place_keys<5, with_ties>(p, records);
        case 6:
            return place_keys<6, with_ties>(p, records);
        default:
            return place_keys<7, with_ties>(p, records);
    }
}

// Four keys at a time, inlined into the AVX2 and the portable kernel alike.
[[gnu::always_inline]] inline std::uint64_t place_four_keys(const placement& p,
                                                            BlendedIndexEntry* records) {
    return p.ties_often ? place_keys_of_any<true>(p, records)
                        : place_keys_of_any<false>(p, records);
}

// The kernels: each puts the keys of p at their ranks in records and returns how many it fixed
// up. The portable one runs anywhere; the others need what kernel_supported checks.
std::uint64_t place_keys_portable(const placement& p, BlendedIndexEntry* records);
#if BLENDINDEX_X86_KERNELS
std::uint64_t place_keys_avx2(const placement& p, BlendedIndexEntry* records);
std::uint64_t place_keys_avx512(const placement& p, BlendedIndexEntry* records);
#endif

}  // namespace rank_steps
}  // namespace blendindex
