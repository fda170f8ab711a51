// The grouped seeded walk with AVX2, FMA and BMI2, through target attributes as the other x86
// kernels (see calendar_kernel_avx2.cc).
#include "order/kernel_choice.h"

#if BLENDINDEX_X86_KERNELS

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>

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

// The jobs that a refill runs side by side, a register of four lanes each: enough to cover an
// application's latency, few enough that their halves stay in the sixteen registers.
constexpr int avx2_refill_registers = 6;

// Each set of four lanes (bit j for lane j) as a mask of whole lanes.
alignas(32) constexpr std::array<std::array<std::uint64_t, 4>, 16> lane_masks = [] {
    std::array<std::array<std::uint64_t, 4>, 16> masks{};
    for (unsigned lanes = 0; lanes < 16; ++lanes) {
        for (unsigned lane = 0; lane < 4; ++lane) {
            masks[lanes][lane] = (lanes >> lane & 1u) != 0 ? ~std::uint64_t{0} : 0;
        }
    }
    return masks;
}();

// For each set of idle lanes, the rank of each lane among them: the idle lanes in turn take a
// job's next values, as AVX-512's expand would give them.
alignas(32) constexpr std::array<std::array<std::uint64_t, 4>, 16> idle_rank_table = [] {
    std::array<std::array<std::uint64_t, 4>, 16> ranks{};
    for (unsigned idle = 0; idle < 16; ++idle) {
        for (unsigned lane = 0; lane < 4; ++lane) {
            ranks[idle][lane] =
                static_cast<std::uint64_t>(std::popcount(idle & ((1u << lane) - 1)));
        }
    }
    return ranks;
}();

[[BLENDINDEX_AVX2]] inline __m256i lanes_of(unsigned lanes) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(lane_masks[lanes].data()));
}

// A register of a refill, as refill_avx512's: each lane's value, the address of the sample it
// stands for, and its job's size, mask and halves' bits, the lanes of earlier holding the last
// walks of the job before; and each round's keys, the job's blended with those of the job before
// in the earlier lanes, made again only when those change.
struct avx2_refill_lanes final {
    __m256i keys[feistel_rounds];
    __m256i values, addresses, sizes, masks, shifts;
    const refill_job* job;
    const std::uint64_t* earlier_keys;
    std::uint32_t next;
    unsigned walking, earlier;
};

[[BLENDINDEX_AVX2]] inline void blend_keys_avx2(avx2_refill_lanes& lanes) {
    const __m256i earlier = lanes_of(lanes.earlier);
#pragma GCC unroll 8
    for (int round = 0; round < feistel_rounds; ++round) {
        lanes.keys[round] = _mm256_blendv_epi8(
            _mm256_set1_epi64x(static_cast<long long>(lanes.job->keys[round])),
            _mm256_set1_epi64x(static_cast<long long>(lanes.earlier_keys[round])), earlier);
    }
}

// The lanes that do not walk take the job's next values, as many as are left.
[[BLENDINDEX_AVX2]] inline void feed_avx2(avx2_refill_lanes& lanes) {
    const refill_job& job = *lanes.job;
    const unsigned idle = ~lanes.walking & 15u;
    const __m256i places = _mm256_add_epi64(
        _mm256_set1_epi64x(lanes.next),
        _mm256_load_si256(reinterpret_cast<const __m256i*>(idle_rank_table[idle].data())));
    // Signed comparisons: places and counts stay far below 2^63.
    const __m256i taken =
        _mm256_and_si256(lanes_of(idle), _mm256_cmpgt_epi64(_mm256_set1_epi64x(job.count), places));
    lanes.values = _mm256_blendv_epi8(
        lanes.values,
        _mm256_add_epi64(places, _mm256_set1_epi64x(static_cast<long long>(job.first))), taken);
    lanes.addresses = _mm256_blendv_epi8(
        lanes.addresses,
        _mm256_add_epi64(
            _mm256_slli_epi64(places, 2),
            _mm256_set1_epi64x(static_cast<long long>(reinterpret_cast<std::uintptr_t>(job.out)))),
        taken);
    lanes.sizes = _mm256_blendv_epi8(lanes.sizes,
                                     _mm256_set1_epi64x(static_cast<long long>(job.size)), taken);
    lanes.masks = _mm256_blendv_epi8(
        lanes.masks, _mm256_set1_epi64x(static_cast<long long>(mask_of(job.bits))), taken);
    lanes.shifts = _mm256_blendv_epi8(lanes.shifts, _mm256_set1_epi64x(job.bits), taken);
    const auto taken_lanes = static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(taken)));
    lanes.walking |= taken_lanes;
    lanes.next += static_cast<std::uint32_t>(std::popcount(taken_lanes));
}

// The register's lanes that still walk become the earlier ones, and job feeds the others.
[[BLENDINDEX_AVX2]] inline void start_avx2(avx2_refill_lanes& lanes, const refill_job* job) {
    lanes.earlier_keys = lanes.job->keys;
    lanes.earlier = lanes.walking;
    lanes.job = job;
    lanes.next = 0;
    feed_avx2(lanes);
    blend_keys_avx2(lanes);
}

// Keys for a register without a job, whose results nobody reads.
constexpr std::uint64_t idle_keys_avx2[feistel_rounds] = {};

}  // namespace

// run_refills with AVX2: refill_avx512's walk, four lanes a register; without a scatter, each
// lane's sample goes to its address if its walk ended and to a sink otherwise, without branches.
[[gnu::target("avx2,fma,bmi2")]] void refill_avx2(const refill_job* jobs, std::size_t count) {
    const refill_job idle{idle_keys_avx2, nullptr, 0, 0, 0, 0};
    avx2_refill_lanes lanes[avx2_refill_registers];
    std::size_t next_job = 0;
    for (avx2_refill_lanes& each : lanes) {
        each.values = each.addresses = each.sizes = each.masks = each.shifts =
            _mm256_setzero_si256();
        each.job = &idle;
        each.walking = 0;
        start_avx2(each, next_job < count ? jobs + next_job++ : &idle);
    }
    std::uint32_t sink;
    const __m256i sink_address =
        _mm256_set1_epi64x(static_cast<long long>(reinterpret_cast<std::uintptr_t>(&sink)));
    for (;;) {
        __m256i left[avx2_refill_registers];
        __m256i right[avx2_refill_registers];
#pragma GCC unroll 8
        for (int g = 0; g < avx2_refill_registers; ++g) {
            left[g] = _mm256_srlv_epi64(lanes[g].values, lanes[g].shifts);
            right[g] = _mm256_and_si256(lanes[g].values, lanes[g].masks);
        }
#pragma GCC unroll 8
        for (int round = 0; round < feistel_rounds; ++round) {
#pragma GCC unroll 8
            for (int g = 0; g < avx2_refill_registers; ++g) {
                const __m256i mixed = _mm256_xor_si256(
                    left[g],
                    _mm256_and_si256(mix64_avx2(_mm256_add_epi64(lanes[g].keys[round], right[g])),
                                     lanes[g].masks));
                left[g] = right[g];
                right[g] = mixed;
            }
        }
        bool walking = false;
#pragma GCC unroll 8
        for (int g = 0; g < avx2_refill_registers; ++g) {
            avx2_refill_lanes& each = lanes[g];
            each.values = _mm256_or_si256(_mm256_sllv_epi64(left[g], each.shifts), right[g]);
            // The walking lanes that came out below their sizes (signed: both stay below 2^33).
            const __m256i ended = _mm256_and_si256(_mm256_cmpgt_epi64(each.sizes, each.values),
                                                   lanes_of(each.walking));
            alignas(32) std::uint64_t values[4];
            alignas(32) std::uint64_t addresses[4];
            _mm256_store_si256(reinterpret_cast<__m256i*>(values), each.values);
            _mm256_store_si256(reinterpret_cast<__m256i*>(addresses),
                               _mm256_blendv_epi8(sink_address, each.addresses, ended));
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) {
                *reinterpret_cast<std::uint32_t*>(addresses[j]) =
                    static_cast<std::uint32_t>(values[j]);
            }
            const auto done = static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(ended)));
            if (done != 0) {
                each.walking &= ~done;
                const unsigned earlier = each.earlier & each.walking;
                feed_avx2(each);
                if (each.next == each.job->count && earlier == 0 && next_job < count) {
                    each.earlier = earlier;
                    start_avx2(each, jobs + next_job++);
                } else if (earlier != each.earlier) {
                    each.earlier = earlier;
                    blend_keys_avx2(each);
                }
            }
            walking |= each.walking != 0;
        }
        if (!walking) break;
    }
}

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
