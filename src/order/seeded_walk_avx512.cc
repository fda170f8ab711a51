// The seeded walks with AVX-512 (F and DQ, whose 64-bit products the network needs). Each
// function carries its instructions in a target attribute, as the other x86 kernels do (see
// calendar_kernel_avx2.cc).
#include "order/kernel_choice.h"

#if BLENDINDEX_X86_KERNELS

#include <immintrin.h>

#include <algorithm>

#include "order/seeded_walks.h"

namespace blendindex {

// GCC 12's shifts start from _mm512_undefined_epi32, a variable initialised by itself, which it
// then warns of wherever they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#define BLENDINDEX_AVX512 gnu::target("avx512f,avx512dq"), gnu::always_inline

namespace {

// The groups of eight lanes that the walk of a queue runs side by side.
constexpr int avx512_groups = 4;

struct avx512_lanes final {
    __m512i values, sizes, shifts, masks, places;
    __m512i keys[feistel_rounds];
};

[[BLENDINDEX_AVX512]] inline __m512i mix64_avx512(__m512i z) {
    const __m512i first = _mm512_set1_epi64(static_cast<long long>(0xbf58476d1ce4e5b9u));
    const __m512i second = _mm512_set1_epi64(static_cast<long long>(0x94d049bb133111ebu));
    z = _mm512_mullo_epi64(_mm512_xor_si512(z, _mm512_srli_epi64(z, 30)), first);
    z = _mm512_mullo_epi64(_mm512_xor_si512(z, _mm512_srli_epi64(z, 27)), second);
    return _mm512_xor_si512(z, _mm512_srli_epi64(z, 31));
}

[[BLENDINDEX_AVX512]] inline __m512i take_avx512(__m512i held, __mmask8 mask,
                                                 const std::uint64_t* column) {
    return _mm512_mask_expand_epi64(held, mask, _mm512_loadu_si512(column));
}

// The lanes of mask take the entries of the queue from at on, or padding past its end.
[[BLENDINDEX_AVX512]] inline void refill_avx512(avx512_lanes& group, __mmask8 mask,
                                                const walk_queue& queue, std::size_t at) {
    group.values = take_avx512(group.values, mask, queue.values + at);
    group.sizes = take_avx512(group.sizes, mask, queue.sizes + at);
    group.shifts = take_avx512(group.shifts, mask, queue.shifts + at);
    group.masks = _mm512_sub_epi64(_mm512_sllv_epi64(_mm512_set1_epi64(1), group.shifts),
                                   _mm512_set1_epi64(1));
    group.places = take_avx512(group.places, mask, queue.places + at);
    for (std::size_t round = 0; round < feistel_rounds; ++round) {
        group.keys[round] = take_avx512(group.keys[round], mask, queue.keys[round] + at);
    }
}

// The network of one pass, in registers: its keys, size and halves, broadcast to every lane.
struct avx512_pass final {
    __m512i keys[feistel_rounds];
    __m512i size, bits, mask;
};

// G registers of a group's entries from at on, present of them the group's: one application each;
// those done go to the done list, the others back to the group from kept on, at or before at.
template <int G>
[[BLENDINDEX_AVX512]] inline void group_sweep_avx512(const avx512_pass& pass, grouped_walks& walks,
                                                     std::uint64_t* values, std::uint64_t* places,
                                                     std::size_t at, std::size_t present,
                                                     std::size_t& kept) {
    __m512i left[G], right[G], place[G];
    __mmask8 lanes[G];
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
        const std::size_t skipped = 8 * static_cast<std::size_t>(g);
        const std::size_t in = present > skipped ? std::min<std::size_t>(8, present - skipped) : 0;
        lanes[g] = static_cast<__mmask8>((1u << in) - 1);
        const __m512i value = _mm512_maskz_loadu_epi64(lanes[g], values + at + skipped);
        place[g] = _mm512_maskz_loadu_epi64(lanes[g], places + at + skipped);
        left[g] = _mm512_srlv_epi64(value, pass.bits);
        right[g] = _mm512_and_si512(value, pass.mask);
    }
#pragma GCC unroll 8
    for (int round = 0; round < feistel_rounds; ++round) {
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            const __m512i mixed = _mm512_xor_si512(
                left[g],
                _mm512_and_si512(mix64_avx512(_mm512_add_epi64(pass.keys[round], right[g])),
                                 pass.mask));
            left[g] = right[g];
            right[g] = mixed;
        }
    }
    // In a register: the stores of one register's results do not wait on those of the one before.
    std::size_t done_count = walks.done_count;
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
        const __m512i value = _mm512_or_si512(_mm512_sllv_epi64(left[g], pass.bits), right[g]);
        const __mmask8 done = _mm512_mask_cmplt_epu64_mask(lanes[g], value, pass.size);
        const __mmask8 still = lanes[g] & static_cast<__mmask8>(~done);
        _mm512_storeu_si512(walks.done_values + done_count,
                            _mm512_maskz_compress_epi64(done, value));
        _mm512_storeu_si512(walks.done_places + done_count,
                            _mm512_maskz_compress_epi64(done, place[g]));
        done_count += static_cast<std::size_t>(_mm_popcnt_u32(done));
        // Only as many lanes as stay: the lanes past them may be the next group's.
        const unsigned staying = static_cast<unsigned>(_mm_popcnt_u32(still));
        const __mmask8 written = static_cast<__mmask8>((1u << staying) - 1);
        _mm512_mask_storeu_epi64(values + kept, written, _mm512_maskz_compress_epi64(still, value));
        _mm512_mask_storeu_epi64(places + kept, written,
                                 _mm512_maskz_compress_epi64(still, place[g]));
        kept += staying;
    }
    walks.done_count = done_count;
}

// The jobs that a refill runs side by side, a register each.
constexpr int refill_registers = 8;

// A register of a refill: each lane's value, the address of the sample it stands for, and its
// job's size, mask and halves' bits (per lane: the lanes of earlier hold the last walks of the job
// before, beside the first ones of the job that feeds the others, so that a job's last long walks
// leave few lanes idle).
struct refill_lanes final {
    __m512i values, addresses, sizes, masks, shifts;
    // The job that feeds the lanes as their walks end, and how many of its values have gone.
    const refill_job* job;
    std::uint32_t next;
    // The keys of the job before, whose walks the lanes of earlier hold.
    const std::uint64_t* earlier_keys;
    __mmask8 walking, earlier;
};

// Keys for a register without a job, whose results nobody reads.
alignas(64) constexpr std::uint64_t idle_keys[feistel_rounds] = {};

// The lanes that do not walk take the job's next values, as many as are left.
[[BLENDINDEX_AVX512]] inline void feed_avx512(refill_lanes& lanes) {
    const refill_job& job = *lanes.job;
    const __mmask8 idle = static_cast<__mmask8>(~lanes.walking);
    const __m512i ascending = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
    // The idle lanes in turn get next, next + 1, ...: those up to the job's count walk.
    const __m512i places =
        _mm512_maskz_expand_epi64(idle, _mm512_add_epi64(_mm512_set1_epi64(lanes.next), ascending));
    const __mmask8 taken = _mm512_mask_cmplt_epu64_mask(idle, places, _mm512_set1_epi64(job.count));
    lanes.values = _mm512_mask_add_epi64(lanes.values, taken, places,
                                         _mm512_set1_epi64(static_cast<long long>(job.first)));
    lanes.addresses = _mm512_mask_add_epi64(
        lanes.addresses, taken, _mm512_slli_epi64(places, 2),
        _mm512_set1_epi64(static_cast<long long>(reinterpret_cast<std::uintptr_t>(job.out))));
    lanes.sizes = _mm512_mask_set1_epi64(lanes.sizes, taken, static_cast<long long>(job.size));
    lanes.masks =
        _mm512_mask_set1_epi64(lanes.masks, taken, static_cast<long long>(mask_of(job.bits)));
    lanes.shifts = _mm512_mask_set1_epi64(lanes.shifts, taken, job.bits);
    lanes.walking = static_cast<__mmask8>(lanes.walking | taken);
    lanes.next += static_cast<std::uint32_t>(_mm_popcnt_u32(taken));
}

// The register's lanes that still walk become the earlier ones, and job feeds the others.
[[BLENDINDEX_AVX512]] inline void start_avx512(refill_lanes& lanes, const refill_job* job) {
    lanes.earlier_keys = lanes.job->keys;
    lanes.earlier = lanes.walking;
    lanes.job = job;
    lanes.next = 0;
    feed_avx512(lanes);
}

}  // namespace

#undef BLENDINDEX_AVX512

[[gnu::target("avx512f,avx512dq")]] void walk_avx512(walk_queue& queue,
                                                     BlendedIndexEntry* records) {
    const __m512i padding_place =
        _mm512_set1_epi64(static_cast<long long>(walk_queue::padding_place));
    const std::size_t count = queue.count;
    std::size_t next = 0;
    avx512_lanes groups[avx512_groups] = {};
    for (avx512_lanes& group : groups) {
        refill_avx512(group, 0xff, queue, next);
        next = std::min(count, next + 8);
    }
    alignas(64) std::uint64_t done_places[walk_queue::capacity];
    alignas(64) std::uint64_t done_values[walk_queue::capacity];
    std::size_t done_count = 0;
    while (done_count < count) {
        __m512i left[avx512_groups];
        __m512i right[avx512_groups];
        // Unrolled, so that the halves stay in registers.
#pragma GCC unroll 4
        for (int g = 0; g < avx512_groups; ++g) {
            left[g] = _mm512_srlv_epi64(groups[g].values, groups[g].shifts);
            right[g] = _mm512_and_si512(groups[g].values, groups[g].masks);
        }
#pragma GCC unroll 8
        for (std::size_t round = 0; round < feistel_rounds; ++round) {
#pragma GCC unroll 4
            for (int g = 0; g < avx512_groups; ++g) {
                const __m512i mixed = _mm512_xor_si512(
                    left[g], _mm512_and_si512(
                                 mix64_avx512(_mm512_add_epi64(groups[g].keys[round], right[g])),
                                 groups[g].masks));
                left[g] = right[g];
                right[g] = mixed;
            }
        }
#pragma GCC unroll 4
        for (int g = 0; g < avx512_groups; ++g) {
            avx512_lanes& group = groups[g];
            group.values = _mm512_or_si512(_mm512_sllv_epi64(left[g], group.shifts), right[g]);
            const __mmask8 done = _mm512_cmplt_epu64_mask(group.values, group.sizes);
            const __mmask8 real = done & _mm512_cmpneq_epu64_mask(group.places, padding_place);
            _mm512_storeu_si512(done_places + done_count,
                                _mm512_maskz_compress_epi64(real, group.places));
            _mm512_storeu_si512(done_values + done_count,
                                _mm512_maskz_compress_epi64(real, group.values));
            done_count += static_cast<std::size_t>(_mm_popcnt_u32(real));
            if (done != 0) {
                refill_avx512(group, done, queue, next);
                next = std::min<std::size_t>(count,
                                             next + static_cast<std::size_t>(_mm_popcnt_u32(done)));
            }
        }
    }
    for (std::size_t i = 0; i < count; ++i) records[done_places[i]].sample_index = done_values[i];
}

// One application for every entry of one group that still walks, of the pass whose keys row holds:
// eight registers at a time, and the rest in as few as hold it.
[[gnu::target("avx512f,avx512dq")]] void sweep_group_avx512(grouped_walks& walks, std::size_t group,
                                                            const key_row& row, std::uint64_t size,
                                                            std::uint64_t bits) {
    avx512_pass pass;
    for (int round = 0; round < feistel_rounds; ++round) {
        pass.keys[round] = _mm512_set1_epi64(static_cast<long long>(row.keys[round]));
    }
    pass.size = _mm512_set1_epi64(static_cast<long long>(size));
    pass.bits = _mm512_set1_epi64(static_cast<long long>(bits));
    pass.mask = _mm512_set1_epi64(static_cast<long long>(mask_of(bits)));
    std::uint64_t* const values = walks.values + walks.starts[group];
    std::uint64_t* const places = walks.places + walks.starts[group];
    const std::size_t count = walks.walking[group];
    std::size_t kept = 0;
    std::size_t at = 0;
    for (; at + 64 <= count; at += 64) {
        group_sweep_avx512<8>(pass, walks, values, places, at, 64, kept);
    }
    const std::size_t rest = count - at;
    if (rest > 32) {
        group_sweep_avx512<8>(pass, walks, values, places, at, rest, kept);
    } else if (rest > 16) {
        group_sweep_avx512<4>(pass, walks, values, places, at, rest, kept);
    } else if (rest > 8) {
        group_sweep_avx512<2>(pass, walks, values, places, at, rest, kept);
    } else if (rest > 0) {
        group_sweep_avx512<1>(pass, walks, values, places, at, rest, kept);
    }
    walks.walking[group] = kept;
}

[[gnu::target("avx512f,avx512dq")]] std::size_t same_pass_avx512(
    const BlendedIndexEntry* first, std::size_t count, std::uint64_t dataset,
    std::uint64_t first_draw, std::uint64_t size, std::uint64_t* values) {
    static_assert(sizeof(BlendedIndexEntry) == 2 * sizeof(std::uint64_t));
    const __m512i datasets_of = _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
    const __m512i draws_of = _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1);
    const __m512i wanted = _mm512_set1_epi64(static_cast<long long>(dataset));
    const __m512i start = _mm512_set1_epi64(static_cast<long long>(first_draw));
    const __m512i draws_in_pass = _mm512_set1_epi64(static_cast<long long>(size));
    std::size_t n = 0;
    for (; n + 8 <= count; n += 8) {
        const __m512i low = _mm512_loadu_si512(first + n);
        const __m512i high = _mm512_loadu_si512(first + n + 4);
        const __m512i datasets = _mm512_permutex2var_epi64(low, datasets_of, high);
        const __m512i draws = _mm512_permutex2var_epi64(low, draws_of, high);
        const __m512i value = _mm512_sub_epi64(draws, start);
        // As in the window's loop, both comparisons of the draw.
        const __mmask8 in_pass = _mm512_cmpeq_epu64_mask(datasets, wanted) &
                                 _mm512_cmpge_epu64_mask(draws, start) &
                                 _mm512_cmplt_epu64_mask(value, draws_in_pass);
        if (in_pass != 0xff) break;
        _mm512_storeu_si512(values + n, value);
    }
    return n;
}

[[gnu::target("avx512f,avx512dq")]] void refill_avx512(const refill_job* jobs, std::size_t count) {
    // A job of no values, which a register without one holds.
    const refill_job idle{idle_keys, nullptr, 0, 0, 0, 0};
    refill_lanes lanes[refill_registers];
    std::size_t next_job = 0;
    for (refill_lanes& each : lanes) {
        each.values = each.addresses = each.sizes = each.masks = each.shifts =
            _mm512_setzero_si512();
        each.job = &idle;
        each.walking = 0;
        start_avx512(each, next_job < count ? jobs + next_job++ : &idle);
    }
    for (;;) {
        __m512i left[refill_registers];
        __m512i right[refill_registers];
#pragma GCC unroll 8
        for (int g = 0; g < refill_registers; ++g) {
            left[g] = _mm512_srlv_epi64(lanes[g].values, lanes[g].shifts);
            right[g] = _mm512_and_si512(lanes[g].values, lanes[g].masks);
        }
#pragma GCC unroll 8
        for (int round = 0; round < feistel_rounds; ++round) {
#pragma GCC unroll 8
            for (int g = 0; g < refill_registers; ++g) {
                const refill_lanes& each = lanes[g];
                const __m512i key = _mm512_mask_set1_epi64(
                    _mm512_set1_epi64(static_cast<long long>(each.job->keys[round])), each.earlier,
                    static_cast<long long>(each.earlier_keys[round]));
                const __m512i mixed = _mm512_xor_si512(
                    left[g],
                    _mm512_and_si512(mix64_avx512(_mm512_add_epi64(key, right[g])), each.masks));
                left[g] = right[g];
                right[g] = mixed;
            }
        }
        bool walking = false;
#pragma GCC unroll 8
        for (int g = 0; g < refill_registers; ++g) {
            refill_lanes& each = lanes[g];
            each.values = _mm512_or_si512(_mm512_sllv_epi64(left[g], each.shifts), right[g]);
            const __mmask8 done =
                _mm512_mask_cmplt_epu64_mask(each.walking, each.values, each.sizes);
            // Without branches but the rare one of a new job, whose outcome is hard to foresee
            // in the others.
            _mm512_mask_i64scatter_epi32(nullptr, done, each.addresses,
                                         _mm512_cvtepi64_epi32(each.values), 1);
            each.walking = static_cast<__mmask8>(each.walking & ~done);
            each.earlier = static_cast<__mmask8>(each.earlier & each.walking);
            feed_avx512(each);
            // The job's values have all gone to lanes, and the job before has ended: the next
            // job takes the lanes that are left.
            if (each.next == each.job->count && each.earlier == 0 && next_job < count) {
                start_avx512(each, jobs + next_job++);
            }
            walking |= each.walking != 0;
        }
        if (!walking) break;
    }
}

#pragma GCC diagnostic pop

}  // namespace blendindex

#endif  // BLENDINDEX_X86_KERNELS
