// The walks of the seeded sampler's networks, many records side by side: the queues they read,
// the portable walk, and where the x86 kernels are built, the AVX-512 walks
// (seeded_walk_avx512.cc) and the AVX2 one (seeded_walk_avx2.cc). Each gives the samples of
// sample_permutation bit for bit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "format/index_format.h"
#include "order/kernel_choice.h"
#include "order/sample_permutation.h"

namespace blendindex {

// The round keys of one dataset's pass, with the chain's increment added to each, as the
// rounds add it: a cache line of its own.
struct alignas(64) key_row final {
    round_key_array keys;
};

// The keys of one (seed, dataset, pass) as the walks read them.
inline key_row walk_keys_of(std::uint64_t seed, std::uint64_t dataset, std::uint64_t pass) {
    key_row row{round_keys_of(seed, dataset, pass)};
    for (std::uint64_t& key : row.keys) key += chain_increment;
    return row;
}

// The records of a window: the records of a dataset's pass within it walk side by side with the
// keys of their pass in registers, as long as the window holds many of each pass.
constexpr std::size_t window_records = 4096;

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

// A run of consecutive values of one pass's bijection that a dataset's buffer waits for:
// out[i] = pi(first + i) for i < count, with pi of size values (at most 2^32, so that each fits
// out), halves of bits and the round keys keys (the chain's increment added).
struct refill_job final {
    const std::uint64_t* keys;
    std::uint32_t* out;
    std::uint64_t first;
    std::uint64_t size;
    std::uint32_t count;
    std::uint32_t bits;
};

// The most values of a job: a dataset's longer refill is split into jobs of this many, which the
// walks run side by side like those of other datasets.
constexpr std::uint32_t refill_job_values = 64;

// The jobs, with the kernel given: with AVX-512, eight jobs side by side, a register each whose
// lanes take the job's next value as their walks end; with AVX2 the same, four lanes a register;
// else eight values of a job at a time.
void run_refills(const refill_job* jobs, std::size_t count, kernel_choice kernel);

// The portable walk: every walking entry takes one more step of its cycle walk, the steps of
// different entries independent of one another; then those that came out below their size leave
// the walk, and their values go to their records.
void walk_portable(walk_queue& queue, BlendedIndexEntry* records);

// The walks of a queue of records with their own keys, with the kernel given.
void walk_queued(walk_queue& queue, BlendedIndexEntry* records, kernel_choice kernel);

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

#if BLENDINDEX_X86_KERNELS

// The AVX-512 walk of a queue: groups of eight lanes, each lane an entry of the queue. A lane
// whose entry comes out below its size hands its value over and takes the next entry of the
// queue, so that the lanes stay busy however long each walk is; several groups run side by side,
// as one application of the network is a long chain of dependent steps.
void walk_avx512(walk_queue& queue, BlendedIndexEntry* records);

// One application for every entry of one group that still walks, of the pass whose keys row holds,
// with AVX-512: eight registers at a time, and the rest in as few as hold it.
void sweep_group_avx512(grouped_walks& walks, std::size_t group, const key_row& row,
                        std::uint64_t size, std::uint64_t bits);

// The same with AVX2, four entries to a register.
void sweep_group_avx2(grouped_walks& walks, std::size_t group, const key_row& row,
                      std::uint64_t size, std::uint64_t bits);

// How many of the records from first on, in whole registers of eight, are draws of dataset's pass
// that starts at first_draw and holds size draws; their values, the draws less first_draw, go to
// values.
std::size_t same_pass_avx512(const BlendedIndexEntry* first, std::size_t count,
                             std::uint64_t dataset, std::uint64_t first_draw, std::uint64_t size,
                             std::uint64_t* values);

// run_refills with AVX-512.
void refill_avx512(const refill_job* jobs, std::size_t count);

// run_refills with AVX2.
void refill_avx2(const refill_job* jobs, std::size_t count);

#endif  // BLENDINDEX_X86_KERNELS

}  // namespace blendindex
