// The calendar's AVX2 kernel, for processors with AVX2, FMA and BMI2. Each function carries its
// instructions in a target attribute rather than the whole file in compiler flags: the inline
// functions that this file shares with the portable kernel then stay portable wherever the linker
// keeps one copy of them, and only what is inlined into these functions takes the wide
// instructions.
#include "order/kernel_choice.h"

#if BLENDINDEX_X86_KERNELS

#include <immintrin.h>

#include "order/calendar_bucket.h"

namespace blendindex {
namespace {

// The same, four datasets at a time: the lanes that compare equal pick, from a table, where their
// indices go. Writes up to three indices past the last one, which visits must have room for.
[[gnu::target("avx2,popcnt")]] std::size_t datasets_in_bucket_wide(
    std::span<const std::uint64_t> next_buckets, std::uint64_t bucket, std::uint32_t* visits) {
    // For each mask of four lanes, the lanes that are set, first to last, then zeros.
    alignas(16) static constexpr std::uint32_t lanes[16][4] = {
        {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {2, 0, 0, 0}, {0, 2, 0, 0},
        {1, 2, 0, 0}, {0, 1, 2, 0}, {3, 0, 0, 0}, {0, 3, 0, 0}, {1, 3, 0, 0}, {0, 1, 3, 0},
        {2, 3, 0, 0}, {0, 2, 3, 0}, {1, 2, 3, 0}, {0, 1, 2, 3}};
    const __m256i wanted = _mm256_set1_epi64x(static_cast<long long>(bucket));
    std::size_t visit_count = 0;
    std::size_t d = 0;
    for (; next_buckets.size() - d >= 4; d += 4) {
        const __m256i four = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&next_buckets[d]));
        const int equal = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(four, wanted)));
        const __m128i indices =
            _mm_add_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(lanes[equal])),
                          _mm_set1_epi32(static_cast<int>(d)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(visits + visit_count), indices);
        visit_count += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(equal)));
    }
    return visit_count +
           calendar_steps::datasets_in_bucket(next_buckets, bucket, visits + visit_count, d);
}

// The same eight at a time: the sums within each half of a vector by two shifts, the lower half's
// total added to the upper half, and the running total to both.
[[gnu::target("avx2")]] void counts_to_starts_wide(std::uint32_t* counts, std::size_t values) {
    __m256i total = _mm256_setzero_si256();  // the sum so far, in every lane
    std::size_t value = 0;
    for (; values - value >= 8; value += 8) {
        __m256i* const at = reinterpret_cast<__m256i*>(counts + value);
        const __m256i eight = _mm256_loadu_si256(at);
        __m256i sums = _mm256_add_epi32(eight, _mm256_slli_si256(eight, 4));
        sums = _mm256_add_epi32(sums, _mm256_slli_si256(sums, 8));
        const __m256i lower_total = _mm256_shuffle_epi32(sums, 0xff);  // each half's last sum
        sums = _mm256_add_epi32(sums, _mm256_permute2x128_si256(lower_total, lower_total, 0x08));
        sums = _mm256_add_epi32(sums, total);
        _mm256_storeu_si256(at, _mm256_sub_epi32(sums, eight));
        total = _mm256_permutevar8x32_epi32(sums, _mm256_set1_epi32(7));
    }
    const auto start = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(total)));
    calendar_steps::counts_to_starts(counts + value, values - value, start);
}

// The steps of the AVX2 kernel: the visits' datasets four at a time, the sub-buckets' starts eight
// at a time, and the keys of a visit made four at a time as two vectors of whole keys.
struct avx2_calendar_kernel final {
    static constexpr bool whole_key_vectors = true;
    static std::size_t datasets_in_bucket(std::span<const std::uint64_t> next_buckets,
                                          std::uint64_t bucket, std::uint32_t* visits) {
        return datasets_in_bucket_wide(next_buckets, bucket, visits);
    }
    static void counts_to_starts(std::uint32_t* counts, std::size_t values) {
        counts_to_starts_wide(counts, values);
    }
};

}  // namespace

// Two keys a vector: each dataset field twice, then shifted and masked into the record's words.
[[gnu::target("avx2")]] void calendar_selection::records_of_avx2(const entry* keys,
                                                                 BlendedIndexEntry* out,
                                                                 std::size_t count) const {
    static_assert(sizeof(entry) == 16 && sizeof(BlendedIndexEntry) == 16, "two words each");
    const long long bits = sample_bits_;
    const auto mask = static_cast<long long>(sample_mask_);
    const __m256i shifts = _mm256_set_epi64x(0, bits, 0, bits);
    const __m256i masks = _mm256_set_epi64x(mask, -1, mask, -1);
    std::size_t i = 0;
    for (; count - i >= 2; i += 2) {
        const __m256i two = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + i));
        const __m256i fields = _mm256_permute4x64_epi64(two, 0xa0);  // lanes 0, 0, 2, 2
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            _mm256_and_si256(_mm256_srlv_epi64(fields, shifts), masks));
    }
    if (i < count) out[i] = record_of(keys[i]);
}

[[gnu::target("avx2,fma,bmi,bmi2")]] void calendar_selection::fill_next_bucket_avx2() {
    fill_bucket<avx2_calendar_kernel>();
}

}  // namespace blendindex

#endif  // BLENDINDEX_X86_KERNELS
