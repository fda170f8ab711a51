// The grouped seeded walk with AVX2, FMA and BMI2, through target attributes as the other x86
// kernels (see calendar_kernel_avx2.cc).
#include "order/kernel_choice.h"

#if BLENDINDEX_X86_KERNELS

#include <immintrin.h>

#include <algorithm>

#include "order/seeded_walks.h"

namespace blendindex {

// The grouped walk with AVX2, which has no product of 64-bit words: each is made of three of
// 32-bit halves.
#define BLENDINDEX_AVX2 gnu::target("avx2,fma,bmi2"), gnu::always_inline

namespace {

// z times the constant of 64 bits whose halves are low and high (each in every lane), modulo 2^64.
[[BLENDINDEX_AVX2]] inline __m256i multiply_avx2(__m256i z, __m256i low, __m256i high) {
    const __m256i lows = _mm256_mul_epu32(z, low);
    const __m256i crossed = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(z, 32), low),
                                             _mm256_mul_epu32(z, high));
    return _mm256_add_epi64(lows, _mm256_slli_epi64(crossed, 32));
}

[[BLENDINDEX_AVX2]] inline __m256i mix64_avx2(__m256i z) {
    const __m256i first_low = _mm256_set1_epi64x(0x1ce4e5b9);
    const __m256i first_high = _mm256_set1_epi64x(0xbf58476d);
    const __m256i second_low = _mm256_set1_epi64x(0x133111eb);
    const __m256i second_high = _mm256_set1_epi64x(0x94d049bb);
    z = multiply_avx2(_mm256_xor_si256(z, _mm256_srli_epi64(z, 30)), first_low, first_high);
    z = multiply_avx2(_mm256_xor_si256(z, _mm256_srli_epi64(z, 27)), second_low, second_high);
    return _mm256_xor_si256(z, _mm256_srli_epi64(z, 31));
}

// The network of one pass: its keys, which each round broadcasts from memory (sixteen registers
// hold the halves of many walks, not the keys too), its halves in every lane, and its size.
struct avx2_pass final {
    const std::uint64_t* keys;
    __m256i bits, mask;
    std::uint64_t size;
};

// G registers of a group's entries from at on, present of them the group's, as group_sweep_avx512
// does; without a compress instruction, the results part lane by lane, written to both lists and
// counted in the one they belong to.
template <int G>
[[BLENDINDEX_AVX2]] inline void group_sweep_avx2(const avx2_pass& pass, grouped_walks& walks,
                                                 std::uint64_t* values, std::uint64_t* places,
                                                 std::size_t at, std::size_t present,
                                                 std::size_t& kept) {
    __m256i left[G], right[G];
    const __m256i lane_numbers = _mm256_set_epi64x(3, 2, 1, 0);
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
        const std::size_t skipped = 4 * static_cast<std::size_t>(g);
        const std::size_t in = present > skipped ? std::min<std::size_t>(4, present - skipped) : 0;
        const __m256i lanes =
            _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(in)), lane_numbers);
        const __m256i value =
            _mm256_maskload_epi64(reinterpret_cast<const long long*>(values + at + skipped), lanes);
        left[g] = _mm256_srlv_epi64(value, pass.bits);
        right[g] = _mm256_and_si256(value, pass.mask);
    }
#pragma GCC unroll 8
    for (int round = 0; round < feistel_rounds; ++round) {
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            const __m256i mixed = _mm256_xor_si256(
                left[g],
                _mm256_and_si256(
                    mix64_avx2(_mm256_add_epi64(
                        _mm256_set1_epi64x(static_cast<long long>(pass.keys[round])), right[g])),
                    pass.mask));
            left[g] = right[g];
            right[g] = mixed;
        }
    }
    alignas(32) std::uint64_t results[4 * G];
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(results + 4 * g),
                           _mm256_or_si256(_mm256_sllv_epi64(left[g], pass.bits), right[g]));
    }
    std::size_t done_count = walks.done_count;
    for (std::size_t j = 0; j < present && j < 4 * G; ++j) {
        const std::uint64_t value = results[j];
        const std::uint64_t place = places[at + j];
        const bool done = value < pass.size;
        walks.done_values[done_count] = value;
        walks.done_places[done_count] = place;
        done_count += done;
        // At or before at + j, whose entry is read already.
        values[kept] = value;
        places[kept] = place;
        kept += !done;
    }
    walks.done_count = done_count;
}

}  // namespace

// One application for every entry of one group that still walks, as sweep_group_avx512 does.
[[gnu::target("avx2,fma,bmi2")]] void sweep_group_avx2(grouped_walks& walks, std::size_t group,
                                                       const key_row& row, std::uint64_t size,
                                                       std::uint64_t bits) {
    const avx2_pass pass = {row.keys.data(), _mm256_set1_epi64x(static_cast<long long>(bits)),
                            _mm256_set1_epi64x(static_cast<long long>(mask_of(bits))), size};
    std::uint64_t* const values = walks.values + walks.starts[group];
    std::uint64_t* const places = walks.places + walks.starts[group];
    const std::size_t count = walks.walking[group];
    std::size_t kept = 0;
    for (std::size_t at = 0; at < count; at += 32) {
        group_sweep_avx2<8>(pass, walks, values, places, at, std::min<std::size_t>(32, count - at),
                            kept);
    }
    walks.walking[group] = kept;
}

#undef BLENDINDEX_AVX2
}  // namespace blendindex

#endif  // BLENDINDEX_X86_KERNELS
