// A seeded order of the samples within each dataset: the j-th draw of a dataset stands for a
// sample picked by a keyed bijection of [0, size), a fresh one for every pass over the dataset.
// docs/permutation.md defines the bijection bit for bit, so that other implementations give the
// same samples; tests/permutation_vectors.json holds values it must give.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "format/index_format.h"
#include "order/kernel_choice.h"

namespace blendindex {

// The SplitMix64 finalizer: a fixed bijection of 64-bit words that spreads every input bit over
// the whole output.
constexpr std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

constexpr std::uint64_t chain_increment = 0x9e3779b97f4a7c15u;

// One step of the hash chain that derives every key from the one before and a value.
constexpr std::uint64_t chain(std::uint64_t state, std::uint64_t value) {
    return mix64(state + value + chain_increment);
}

constexpr int feistel_rounds = 8;
using round_key_array = std::array<std::uint64_t, feistel_rounds>;

// The keys of the rounds of one (seed, dataset, pass), which every value of that pass shares.
round_key_array round_keys_of(std::uint64_t seed, std::uint64_t dataset, std::uint64_t pass);

// The halves of the network for a domain of n > 1 values: the smallest even number of bits that
// covers n, and at least 2, so that each half has a bit.
struct feistel_halves final {
    int bits;
    std::uint64_t mask;
};
feistel_halves feistel_halves_of(std::uint64_t n);

// One application of the network to x, a value of its domain.
inline std::uint64_t feistel_encrypt(std::uint64_t x, const std::uint64_t* keys,
                                     feistel_halves halves) {
    std::uint64_t left = x >> halves.bits;
    std::uint64_t right = x & halves.mask;
    for (int round = 0; round < feistel_rounds; ++round) {
        const std::uint64_t mixed = left ^ (chain(keys[round], right) & halves.mask);
        left = right;
        right = mixed;
    }
    return (left << halves.bits) | right;
}

// The bijection pi of [0, n) for one (seed, dataset, pass): a balanced Feistel network over the
// smallest even number of bits that covers n, walked along its cycles until a value below n comes
// out. As the network's domain is less than four times n, a value takes fewer than four walks on
// average, so a value costs O(1) time and the object O(1) memory.
class sample_permutation final {
  public:
    static constexpr int rounds = feistel_rounds;

    sample_permutation(std::uint64_t seed, std::uint64_t dataset, std::uint64_t pass,
                       std::uint64_t n);

    // pi(index), for index < n.
    std::uint64_t operator()(std::uint64_t index) const {
        if (n_ <= 1) return 0;
        std::uint64_t value = feistel_encrypt(index, round_keys_.data(), halves_);
        while (value >= n_) value = feistel_encrypt(value, round_keys_.data(), halves_);
        return value;
    }

  private:
    std::uint64_t n_;
    feistel_halves halves_;
    round_key_array round_keys_;
};

// The sample that a dataset's draw-th draw stands for under seed: in pass draw / size, the sample
// pi(draw mod size) of that pass's bijection. Needs size > 0.
inline std::uint64_t seeded_sample(std::uint64_t seed, std::uint64_t dataset, std::uint64_t size,
                                   std::uint64_t draw) {
    return sample_permutation(seed, dataset, draw / size, size)(draw % size);
}

// seeded_sample for many records at once, at a fraction of its cost a record: the round keys of
// each dataset's latest pass are kept, so that only a record of another pass derives them, and the
// networks of many records run side by side, so that their serial rounds overlap: the records of a
// window that share a pass together, with the pass's keys broadcast, where the window holds many
// of each pass, and each record with its own keys otherwise.
class seeded_sampler final {
  public:
    // For the datasets of sizes (a view, which must outlive the sampler) under seed, keeping the
    // keys of up to about expected_records datasets (fewer cost memory for nothing when only a
    // few records come). With kernel_choice::avx512 it walks the networks eight records to a
    // register, with kernel_choice::avx2 the records of a shared pass four to a register and the
    // others eight interleaved, with kernel_choice::portable all eight interleaved. Throws
    // std::bad_alloc when memory runs out.
    seeded_sampler(std::uint64_t seed, std::span<const std::uint64_t> sizes,
                   std::uint64_t expected_records, kernel_choice kernel = default_kernel());

    // Turns each record's sample index, the draw of its dataset, into the seeded sample of that
    // draw. Needs every record's dataset below sizes.size(), of a size above 0.
    void rewrite(BlendedIndexEntry* records, std::size_t count);

    // The round keys of one dataset's pass, with the chain's increment added to each, as the
    // rounds add it: a cache line of its own.
    struct alignas(64) key_row final {
        round_key_array keys;
    };

    ~seeded_sampler();

  private:
    // What a slot's keys are for: the dataset (no_dataset while unused, which no record names),
    // the first draw of its pass and the bits of its network's halves; and the window of records
    // that last used the keys, whose walks need them unchanged until they end, with the group of
    // that window's records that they walk. Half a cache line, which a slot never straddles.
    struct alignas(32) slot_owner final {
        std::uint64_t dataset;
        std::uint64_t first_draw;
        std::uint64_t window;
        std::uint32_t group;
        std::uint32_t half_bits;
    };
    static constexpr std::uint64_t no_dataset = ~std::uint64_t{0};
    struct window_state;

    // Out of line: most records find their keys kept.
    [[gnu::noinline]] void fill_slot(std::uint64_t slot, std::uint64_t dataset, std::uint64_t size,
                                     std::uint64_t draw);
    // The records of one window from first on, up to count of them or until a slot that the
    // window uses has to change hands; returns how many it rewrote. With each, every record walks
    // with its own keys; else the window's records walk in groups if few enough passes share it,
    // and with runs, records of the same pass one after the other take a short way in registers
    // of eight (runs needs the AVX-512 kernel).
    template <bool each, bool runs>
    std::size_t rewrite_window(BlendedIndexEntry* first, std::size_t count);
    // The window's records walked in their groups, the keys of each group broadcast to every lane.
    void walk_grouped(BlendedIndexEntry* first, std::size_t count, std::size_t group_count);
    // The window's records walked each with its own keys.
    void walk_each(BlendedIndexEntry* first, std::size_t count);

    std::uint64_t seed_;
    std::span<const std::uint64_t> sizes_;
    kernel_choice kernel_;
    // Direct-mapped by the dataset's low bits: as many slots as datasets, up to a bound, so that
    // each dataset keeps its own keys wherever that costs little memory.
    std::vector<slot_owner> owners_;
    std::vector<key_row> rows_;
    std::uint64_t slot_mask_;
    // The number of the window being gathered.
    std::uint64_t window_ = 0;
    // How many windows of a block each still walk each record with its own keys.
    std::uint64_t ungrouped_windows_ = 0;
    // Whether the latest grouped window came from one pass, as every window of a blend of one
    // dataset does but at the edges of passes.
    bool one_pass_windows_ = false;
    std::unique_ptr<window_state> state_;
};

}  // namespace blendindex
