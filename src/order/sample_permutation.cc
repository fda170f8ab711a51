#include "order/sample_permutation.h"

#include <algorithm>
#include <bit>

#include "order/kernel_choice.h"

#if BLENDINDEX_X86_KERNELS
#include <immintrin.h>  // the AVX-512 walk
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

// The records of a block: enough that the walks of many overlap and that a kernel's lanes stay
// full until near the block's end, few enough that the block's state stays in the first-level
// cache.
constexpr std::size_t block_records = 256;

// How many records ahead the block's loop asks for the slot and the size of a record.
constexpr std::size_t prefetch_distance = 16;

// The most slots a sampler keeps: 10 MiB of keys, which still cover 10^5 datasets one to a slot.
constexpr std::uint64_t most_slots = std::uint64_t{1} << 17;

// The records of a block that still walk their cycles, as arrays for the kernels: the value each
// has reached, its size, the bits of its network's halves (whose mask the walks derive), its round
// keys with the chain's increment added (a copy: a later record of the block may take over the slot
// that they came from), and its place in the block. Past the count, padding entries that are done
// already and stay so: value 0 below size 1, with no bits in the right half, which leaves the value
// as it is.
struct walk_queue final {
    static constexpr std::size_t padding = 8;
    static constexpr std::size_t capacity = block_records + padding;
    static constexpr std::uint64_t padding_place = block_records;

    std::size_t count = 0;
    alignas(64) std::uint64_t values[capacity];
    alignas(64) std::uint64_t sizes[capacity];
    alignas(64) std::uint64_t shifts[capacity];
    alignas(64) std::uint64_t places[capacity];
    alignas(64) std::uint64_t keys[feistel_rounds][capacity];

    // round_keys with the chain's increment added.
    void push(std::uint64_t value, std::uint64_t size, const feistel_halves& halves,
              const round_key_array& round_keys, std::uint64_t place) {
        values[count] = value;
        sizes[count] = size;
        shifts[count] = static_cast<std::uint64_t>(halves.bits);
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

}  // namespace

seeded_sampler::seeded_sampler(std::uint64_t seed, std::span<const std::uint64_t> sizes,
                               std::uint64_t expected_records, kernel_choice kernel)
    : seed_(seed), sizes_(sizes), kernel_(kernel) {
    const std::uint64_t wanted = std::clamp<std::uint64_t>(
        std::min<std::uint64_t>(sizes.size(), expected_records), 1, most_slots);
    slots_.assign(std::bit_ceil(wanted), pass_keys{no_dataset, 0, {}, {}});
    slot_mask_ = slots_.size() - 1;
}

void seeded_sampler::fill_slot(pass_keys& slot, std::uint64_t dataset, std::uint64_t size,
                               std::uint64_t draw) {
    const std::uint64_t pass = draw / size;
    slot = {dataset, pass * size, feistel_halves_of(size), round_keys_of(seed_, dataset, pass)};
    for (std::uint64_t& key : slot.keys) key += chain_increment;
}

inline const seeded_sampler::pass_keys& seeded_sampler::keys_for(std::uint64_t dataset,
                                                                 std::uint64_t size,
                                                                 std::uint64_t draw) {
    pass_keys& slot = slots_[dataset & slot_mask_];
    // Both comparisons: for sizes near 2^64, a draw of an earlier pass can lie less than a size
    // below the pass's first draw modulo 2^64.
    if (slot.dataset != dataset || draw < slot.first_draw || draw - slot.first_draw >= size)
        [[unlikely]] {
        fill_slot(slot, dataset, size, draw);
    }
    return slot;
}

void seeded_sampler::rewrite(BlendedIndexEntry* records, std::size_t count) {
    walk_queue queue;
    for (std::size_t done = 0; done < count; done += block_records) {
        const std::size_t block = std::min(block_records, count - done);
        BlendedIndexEntry* const first = records + done;
        queue.count = 0;
        for (std::size_t i = 0; i < block; ++i) {
            // With many datasets the slots and sizes are far apart in memory: asked for a few
            // records ahead, they have arrived by the time their record needs them.
            if (i + prefetch_distance < block) {
                const std::uint64_t ahead = first[i + prefetch_distance].dataset_index;
                __builtin_prefetch(&slots_[ahead & slot_mask_]);
                __builtin_prefetch(&sizes_[ahead]);
            }
            const std::uint64_t dataset = first[i].dataset_index;
            const std::uint64_t size = sizes_[dataset];
            if (size <= 1) {
                first[i].sample_index = 0;
                continue;
            }
            const pass_keys& pass = keys_for(dataset, size, first[i].sample_index);
            queue.push(first[i].sample_index - pass.first_draw, size, pass.halves, pass.keys, i);
        }
        queue.pad();
#if BLENDINDEX_X86_KERNELS
        if (kernel_ == kernel_choice::avx512) {
            walk_avx512(queue, first);
            continue;
        }
#endif
        walk_portable(queue, first);
    }
}

}  // namespace blendindex
