#include "order/sample_permutation.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <numeric>

#include "order/kernel_choice.h"

#if BLENDINDEX_X86_KERNELS
#include <immintrin.h>  // the AVX-512 and AVX2 walks
#endif

namespace blendindex {

round_key_array round_keys_of(std::uint64_t seed, std::uint64_t dataset, std::uint64_t pass) {
    const std::uint64_t key = chain(chain(chain(0, seed), dataset), pass);
    round_key_array keys;
    for (int round = 0; round < feistel_rounds; ++round) {
        keys[static_cast<std::size_t>(round)] = chain(key, static_cast<std::uint64_t>(round));
    }
    return keys;
}

feistel_halves feistel_halves_of(std::uint64_t n) {
    const int bits = n <= 1 ? 2 : static_cast<int>(std::bit_width(n - 1) + 1) / 2 * 2;
    const int half = std::max(bits, 2) / 2;
    return {half, (std::uint64_t{1} << half) - 1};
}

sample_permutation::sample_permutation(std::uint64_t seed, std::uint64_t dataset,
                                       std::uint64_t pass, std::uint64_t n)
    : n_(n), halves_(feistel_halves_of(n)), round_keys_(round_keys_of(seed, dataset, pass)) {}

namespace {

using key_row = seeded_sampler::key_row;

// The records of a window: the records of a dataset's pass within it walk side by side with the
// keys of their pass in registers, as long as the window holds many of each pass.
constexpr std::size_t window_records = 4096;

// A window's records of one pass, on average, for which they walk as a group; with fewer, each
// record walks with its own keys.
constexpr std::size_t fewest_per_group = 16;

// After a window whose passes are too many to walk in groups, the blocks that walk each record
// with its own keys before a window tries again: few enough that a change in the records shows
// soon, many enough that the trials cost little.
constexpr std::uint64_t ungrouped_after_trial = 1024;

// The walks of a group below which the rest of them go on with their own keys: so few that a sweep
// of them would wait on the latency of one application.
constexpr std::size_t fewest_walking_in_group = 16;

// The interleaved parts in which a window counts the records of each group.
constexpr std::size_t sorting_ways = 4;

// The most slots whose owners stay in the caches near the core, so that the window's loop need not
// ask for them ahead.
constexpr std::size_t slots_near = 1024;

// How many records ahead the window's loop asks for the slot and the size of a record.
constexpr std::size_t prefetch_distance = 16;

// The most slots a sampler keeps: 12 MiB of keys and owners, which still cover 10^5 datasets one
// to a slot.
constexpr std::uint64_t most_slots = std::uint64_t{1} << 17;

// The records of a block of the walks with their own keys: enough that the walks of many overlap
// and that a kernel's lanes stay full until near the block's end, few enough that the block's
// state stays in the first-level cache.
constexpr std::size_t block_records = 256;

// The records of a block that still walk their cycles, as arrays for the kernels: the value each
// has reached, its size, the bits of its network's halves (whose mask the walks derive), its round
// keys with the chain's increment added (a copy, read a round at a time by the lanes that walk it),
// and its place in the window. Past the count, padding entries that are done already and stay so:
// value 0 below size 1, with no bits in the right half, which leaves the value as it is, and a
// place past every window's records.
struct walk_queue final {
    static constexpr std::size_t padding = 8;
    static constexpr std::size_t capacity = block_records + padding;
    static constexpr std::uint64_t padding_place = window_records;

    std::size_t count = 0;
    alignas(64) std::uint64_t values[capacity];
    alignas(64) std::uint64_t sizes[capacity];
    alignas(64) std::uint64_t shifts[capacity];
    alignas(64) std::uint64_t places[capacity];
    alignas(64) std::uint64_t keys[feistel_rounds][capacity];

    // round_keys with the chain's increment added.
    void push(std::uint64_t value, std::uint64_t size, std::uint64_t bits,
              const std::uint64_t* round_keys, std::uint64_t place) {
        values[count] = value;
        sizes[count] = size;
        shifts[count] = bits;
        places[count] = place;
#pragma GCC unroll 8
        for (std::size_t round = 0; round < feistel_rounds; ++round) {
            keys[round][count] = round_keys[round];
        }
        ++count;
    }

    void pad() {
        for (std::size_t i = count; i < count + padding; ++i) {
            values[i] = 0;
            sizes[i] = 1;
            shifts[i] = 0;
            places[i] = padding_place;
            for (auto& round_keys : keys) round_keys[i] = 0;
        }
    }
};

// The mask of a half of shift bits: none for the padding's shift of 0.
constexpr std::uint64_t mask_of(std::uint64_t shift) { return (std::uint64_t{1} << shift) - 1; }

// The records that a portable walk runs side by side: as many as the registers hold the halves
// of.
constexpr std::size_t group_lanes = 8;

// One application of the network to the values of group_lanes entries of the queue, round by
// round across the entries, so that each round of one overlaps those of the others.
void encrypt_group(walk_queue& queue, const std::uint32_t* entries) {
    std::array<std::uint64_t, group_lanes> left;
    std::array<std::uint64_t, group_lanes> right;
    for (std::size_t j = 0; j < group_lanes; ++j) {
        const std::uint32_t i = entries[j];
        left[j] = queue.values[i] >> queue.shifts[i];
        right[j] = queue.values[i] & mask_of(queue.shifts[i]);
    }
    // Unrolled, so that the halves stay in registers instead of going through memory each round.
#pragma GCC unroll 8
    for (std::size_t round = 0; round < feistel_rounds; ++round) {
#pragma GCC unroll 16
        for (std::size_t j = 0; j < group_lanes; ++j) {
            const std::uint32_t i = entries[j];
            const std::uint64_t mixed =
                left[j] ^ (mix64(queue.keys[round][i] + right[j]) & mask_of(queue.shifts[i]));
            left[j] = right[j];
            right[j] = mixed;
        }
    }
    for (std::size_t j = 0; j < group_lanes; ++j) {
        const std::uint32_t i = entries[j];
        queue.values[i] = (left[j] << queue.shifts[i]) | right[j];
    }
}

// The portable walk: every walking entry takes one more step of its cycle walk, the steps of
// different entries independent of one another; then those that came out below their size leave
// the walk, and their values go to their records.
void walk_portable(walk_queue& queue, BlendedIndexEntry* records) {
    std::array<std::uint32_t, walk_queue::capacity> walking;
    std::size_t walking_count = queue.count;
    for (std::size_t j = 0; j < walking_count; ++j) walking[j] = static_cast<std::uint32_t>(j);
    while (walking_count > 0) {
        // Whole groups, padded with an entry that is done.
        std::fill(walking.begin() + static_cast<std::ptrdiff_t>(walking_count),
                  walking.begin() + static_cast<std::ptrdiff_t>(walking_count + group_lanes),
                  static_cast<std::uint32_t>(queue.count));
        for (std::size_t j = 0; j < walking_count; j += group_lanes) {
            encrypt_group(queue, walking.data() + j);
        }
        std::size_t still = 0;
        for (std::size_t j = 0; j < walking_count; ++j) {
            const std::uint32_t i = walking[j];
            walking[still] = i;
            still += queue.values[i] >= queue.sizes[i];
        }
        walking_count = still;
    }
    for (std::size_t i = 0; i < queue.count; ++i) {
        records[queue.places[i]].sample_index = queue.values[i];
    }
}

#if BLENDINDEX_X86_KERNELS

// The AVX-512 walk: groups of eight lanes, each lane an entry of the queue. A lane whose entry
// comes out below its size hands its value over and takes the next entry of the queue, so that
// the lanes stay busy however long each walk is; several groups run side by side, as one
// application of the network is a long chain of dependent steps.
constexpr int avx512_groups = 4;

#define BLENDINDEX_AVX512 gnu::target("avx512f,avx512dq"), gnu::always_inline

// GCC 12's shifts start from _mm512_undefined_epi32, a variable initialised by itself, which it
// then warns of wherever they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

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

#pragma GCC diagnostic pop

#endif  // BLENDINDEX_X86_KERNELS

// The walks of records grouped by their pass: each group's entries, contiguous, with the keys,
// size and halves of the group's pass, which every entry of the group shares.
struct grouped_walks final {
    static constexpr std::size_t padding = 8;
    // The entries of group g from starts[g] on: walking[g] of them still walk, the value each has
    // reached and the record it stands for.
    alignas(64) std::uint64_t values[window_records + padding];
    alignas(64) std::uint64_t places[window_records + padding];
    std::uint64_t starts[window_records];
    std::uint64_t walking[window_records];
    // The entries whose walks have ended, in the order they ended.
    std::size_t done_count = 0;
    alignas(64) std::uint64_t done_values[window_records + padding];
    alignas(64) std::uint64_t done_places[window_records + padding];
    // The groups that still walk.
    std::uint32_t active[window_records];

    void hand_over(BlendedIndexEntry* records) const {
        for (std::size_t i = 0; i < done_count; ++i) {
            records[done_places[i]].sample_index = done_values[i];
        }
    }
};

// The walks of a queue of records with their own keys, with the kernel given.
void walk_queued(walk_queue& queue, BlendedIndexEntry* records, kernel_choice kernel) {
    queue.pad();
#if BLENDINDEX_X86_KERNELS
    if (kernel == kernel_choice::avx512) {
        walk_avx512(queue, records);
        return;
    }
#else
    (void)kernel;
#endif
    walk_portable(queue, records);
}

// The grouped walk: sweeps over every group that still has at least fewest walks, in turn, so that
// the last walks of one group overlap those of the others; sweep_group(g) takes group g's walks
// one application further.
template <typename SweepGroup>
void walk_groups(grouped_walks& walks, std::size_t group_count, std::size_t fewest,
                 SweepGroup&& sweep_group) {
    walks.done_count = 0;
    std::size_t active = 0;
    for (std::size_t g = 0; g < group_count; ++g) {
        if (walks.walking[g] >= fewest) walks.active[active++] = static_cast<std::uint32_t>(g);
    }
    while (active > 0) {
        std::size_t still = 0;
        for (std::size_t k = 0; k < active; ++k) {
            const std::uint32_t group = walks.active[k];
            sweep_group(group);
            walks.active[still] = group;
            still += walks.walking[group] >= fewest;
        }
        active = still;
    }
}

}  // namespace

// A window's records, each with the value it starts its walk from and its group, a group per slot
// that the window uses (no_group for a record of size 1, whose sample is 0); and each group's slot,
// size and halves. About 420 KiB, which only a kernel that walks groups needs.
struct seeded_sampler::window_state final {
    static constexpr std::uint32_t no_group = ~std::uint32_t{0};
    std::uint64_t values[window_records];
    std::uint32_t groups[window_records];
    std::uint64_t group_slots[window_records];
    std::uint64_t group_sizes[window_records];
    std::uint64_t group_bits[window_records];
    // Per group, how many of its records each of sorting_ways interleaved parts of the window
    // holds; then where the next of them goes.
    std::uint32_t group_counts[window_records * sorting_ways];
    grouped_walks walks;
};

namespace {

#if BLENDINDEX_X86_KERNELS

#define BLENDINDEX_AVX512 gnu::target("avx512f,avx512dq"), gnu::always_inline

// GCC 12's shifts start from _mm512_undefined_epi32, a variable initialised by itself, which it
// then warns of wherever they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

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

#undef BLENDINDEX_AVX512

// The grouped walk with AVX2, which has no product of 64-bit words: each is made of three of
// 32-bit halves.
#define BLENDINDEX_AVX2 gnu::target("avx2,fma,bmi2"), gnu::always_inline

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

// How many of the records from first on, in whole registers of eight, are draws of dataset's pass
// that starts at first_draw and holds size draws; their values, the draws less first_draw, go to
// values.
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

#pragma GCC diagnostic pop

#endif  // BLENDINDEX_X86_KERNELS

}  // namespace

seeded_sampler::seeded_sampler(std::uint64_t seed, std::span<const std::uint64_t> sizes,
                               std::uint64_t expected_records, kernel_choice kernel)
    : seed_(seed), sizes_(sizes), kernel_(kernel) {
    const std::uint64_t wanted = std::clamp<std::uint64_t>(
        std::min<std::uint64_t>(sizes.size(), expected_records), 1, most_slots);
    owners_.assign(std::bit_ceil(wanted), slot_owner{no_dataset, 0, 0, 0, 0});
    rows_.assign(owners_.size(), key_row{});
    slot_mask_ = owners_.size() - 1;
    one_pass_windows_ = kernel == kernel_choice::avx512 && sizes.size() == 1;
    // Uninitialised: every window writes what it reads.
    if (kernel != kernel_choice::portable) state_.reset(new window_state);
}

seeded_sampler::~seeded_sampler() = default;

void seeded_sampler::fill_slot(std::uint64_t slot, std::uint64_t dataset, std::uint64_t size,
                               std::uint64_t draw) {
    const std::uint64_t pass = draw / size;
    // No window uses the new keys yet.
    owners_[slot] = {dataset, pass * size, 0, 0,
                     static_cast<std::uint32_t>(feistel_halves_of(size).bits)};
    rows_[slot].keys = round_keys_of(seed_, dataset, pass);
    for (std::uint64_t& key : rows_[slot].keys) key += chain_increment;
}

void seeded_sampler::rewrite(BlendedIndexEntry* records, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        // Windows of a block each while the records of a window come from too many passes to walk
        // in groups, so that the keys that a block reads stay in the first-level cache.
        std::size_t window = window_records;
        if (kernel_ == kernel_choice::portable || ungrouped_windows_ > 0) {
            window = block_records;
            ungrouped_windows_ -= ungrouped_windows_ > 0;
        }
        const std::size_t records_left = count - done;
        const std::size_t records_of_window = std::min(window, records_left);
        if (window == block_records) {
            done += rewrite_window<true, false>(records + done, records_of_window);
        } else if (one_pass_windows_) {
            done += rewrite_window<false, true>(records + done, records_of_window);
        } else {
            done += rewrite_window<false, false>(records + done, records_of_window);
        }
    }
}

template <bool each, bool runs>
std::size_t seeded_sampler::rewrite_window(BlendedIndexEntry* first, std::size_t count) {
    // Only for a window that walks in groups: null for the portable kernel, which never does.
    window_state* const state = state_.get();
    // For a window that walks each record with its own keys: the records' walks, their keys
    // copied while the record's slot is at hand.
    walk_queue queue;
    // Locals, so that the loop keeps them in registers instead of reading them through this.
    const std::uint64_t* const sizes = sizes_.data();
    slot_owner* const owners = owners_.data();
    const key_row* const rows = rows_.data();
    const std::uint64_t slot_mask = slot_mask_;
    const std::uint64_t window = ++window_;
    const bool far_apart = owners_.size() > slots_near;
    std::size_t group_count = 0;
#if BLENDINDEX_X86_KERNELS
    // The pass of the latest records, and how many of them in a row came from it: after a few,
    // whole registers of records from it take the short way.
    std::uint64_t run_dataset = no_dataset, run_first_draw = 0, run_size = 0;
    std::uint32_t run_group = 0;
    std::size_t run_length = 0;
#endif
    std::size_t n = 0;
    for (; n < count; ++n) {
#if BLENDINDEX_X86_KERNELS
        if (runs && run_length >= 8) {
            const std::size_t same = same_pass_avx512(first + n, count - n, run_dataset,
                                                      run_first_draw, run_size, state->values + n);
            std::fill_n(state->groups + n, same, run_group);
            // Whole registers: each of the interleaved counts gets a quarter.
            for (std::size_t way = 0; way < sorting_ways; ++way) {
                state->group_counts[run_group * sorting_ways + way] +=
                    static_cast<std::uint32_t>(same / sorting_ways);
            }
            n += same;
            run_length = 0;
            if (n == count) break;
        }
#endif
        // With many datasets the slots and sizes are far apart in memory: asked for a few
        // records ahead, they have arrived by the time their record needs them.
        if (far_apart && n + prefetch_distance < count) {
            const std::uint64_t ahead = first[n + prefetch_distance].dataset_index;
            __builtin_prefetch(&owners[ahead & slot_mask]);
            __builtin_prefetch(&sizes[ahead]);
            if constexpr (each) __builtin_prefetch(&rows[ahead & slot_mask]);
        }
        const std::uint64_t dataset = first[n].dataset_index;
        const std::uint64_t draw = first[n].sample_index;
        const std::uint64_t size = sizes[dataset];
        if (size <= 1) {
            first[n].sample_index = 0;
            if constexpr (!each) state->groups[n] = window_state::no_group;
            continue;
        }
        const std::uint64_t slot = dataset & slot_mask;
        slot_owner& owner = owners[slot];
        // Both comparisons: for sizes near 2^64, a draw of an earlier pass can lie less than a
        // size below the pass's first draw modulo 2^64.
        if (owner.dataset != dataset || draw < owner.first_draw || draw - owner.first_draw >= size)
            [[unlikely]] {
            // The walks of this window still need the keys that the slot holds: they end first,
            // and this record starts the next window.
            if (owner.window == window) break;
            fill_slot(slot, dataset, size, draw);
        }
        if constexpr (each) {
            owner.window = window;
        } else if (owner.window != window) {
            owner.window = window;
            owner.group = static_cast<std::uint32_t>(group_count);
            state->group_slots[group_count] = slot;
            state->group_sizes[group_count] = size;
            state->group_bits[group_count] = owner.half_bits;
            std::fill_n(state->group_counts + group_count * sorting_ways, sorting_ways, 0);
            ++group_count;
        }
        if constexpr (each) {
            queue.push(draw - owner.first_draw, size, owner.half_bits, rows[slot].keys.data(), n);
            continue;
        }
        state->values[n] = draw - owner.first_draw;
        state->groups[n] = owner.group;
        ++state->group_counts[owner.group * sorting_ways + n % sorting_ways];
#if BLENDINDEX_X86_KERNELS
        if (!runs) continue;
        if (dataset != run_dataset || owner.first_draw != run_first_draw) {
            run_dataset = dataset;
            run_first_draw = owner.first_draw;
            run_size = size;
            run_group = owner.group;
            run_length = 0;
        }
        ++run_length;
#endif
    }
    if constexpr (each) {
        walk_queued(queue, first, kernel_);
        return n;
    }
#if BLENDINDEX_X86_KERNELS
    if (kernel_ != kernel_choice::portable && group_count * fewest_per_group <= n) {
        walk_grouped(first, n, group_count);
        one_pass_windows_ = kernel_ == kernel_choice::avx512 && group_count == 1;
        return n;
    }
#endif
    walk_each(first, n);
    if (n > block_records) ungrouped_windows_ = ungrouped_after_trial;
    return n;
}

void seeded_sampler::walk_grouped(BlendedIndexEntry* first, std::size_t count,
                                  std::size_t group_count) {
#if BLENDINDEX_X86_KERNELS
    window_state& state = *state_;
    grouped_walks& walks = state.walks;
    // A counting sort of the records by group, of counts that the window's loop took in
    // sorting_ways interleaved parts, whose increments do not wait on one another.
    std::uint64_t start = 0;
    for (std::size_t g = 0; g < group_count; ++g) {
        walks.starts[g] = start;
        for (std::size_t way = 0; way < sorting_ways; ++way) {
            const std::size_t counter = g * sorting_ways + way;
            const std::uint64_t part = state.group_counts[counter];
            state.group_counts[counter] = static_cast<std::uint32_t>(start);
            start += part;
        }
        walks.walking[g] = start - walks.starts[g];
    }
    if (group_count == 1 && walks.walking[0] == count) {
        // All in one group, in order already.
        std::copy(state.values, state.values + count, walks.values);
        std::iota(walks.places, walks.places + count, std::uint64_t{0});
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t group = state.groups[i];
            if (group == window_state::no_group) continue;
            const std::uint64_t at = state.group_counts[group * sorting_ways + i % sorting_ways]++;
            walks.values[at] = state.values[i];
            walks.places[at] = i;
        }
    }
    const key_row* const rows = rows_.data();
    if (kernel_ == kernel_choice::avx512) {
        walk_groups(walks, group_count, fewest_walking_in_group, [&](std::size_t g) {
            sweep_group_avx512(walks, g, rows[state.group_slots[g]], state.group_sizes[g],
                               state.group_bits[g]);
        });
    } else {
        walk_groups(walks, group_count, fewest_walking_in_group, [&](std::size_t g) {
            sweep_group_avx2(walks, g, rows[state.group_slots[g]], state.group_sizes[g],
                             state.group_bits[g]);
        });
    }
    walks.hand_over(first);
    // The few walks left in each group, where registers of one group's walks would be mostly
    // empty, go on with their own keys.
    walk_queue queue;
    queue.count = 0;
    for (std::size_t g = 0; g < group_count; ++g) {
        const std::uint64_t* const keys = rows[state.group_slots[g]].keys.data();
        for (std::size_t j = 0; j < walks.walking[g]; ++j) {
            const std::uint64_t at = walks.starts[g] + j;
            queue.push(walks.values[at], state.group_sizes[g], state.group_bits[g], keys,
                       walks.places[at]);
            if (queue.count == block_records) {
                walk_queued(queue, first, kernel_);
                queue.count = 0;
            }
        }
    }
    if (queue.count > 0) walk_queued(queue, first, kernel_);
#else
    (void)first;
    (void)count;
    (void)group_count;
#endif
}

void seeded_sampler::walk_each(BlendedIndexEntry* first, std::size_t count) {
    const window_state& state = *state_;
    const key_row* const rows = rows_.data();
    walk_queue queue;
    std::size_t i = 0;
    while (i < count) {
        queue.count = 0;
        for (; i < count && queue.count < block_records; ++i) {
            const std::uint32_t group = state.groups[i];
            if (group == window_state::no_group) continue;
            queue.push(state.values[i], state.group_sizes[group], state.group_bits[group],
                       rows[state.group_slots[group]].keys.data(), i);
        }
        walk_queued(queue, first, kernel_);
    }
}

}  // namespace blendindex
