#include "order/sample_permutation.h"

#include <algorithm>
#include <bit>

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

// The records whose networks run side by side: enough that the rounds of many overlap and that
// the records still walking after each application fill the machine, few enough that the block's
// state stays in the first-level cache.
constexpr std::size_t block_records = 256;

// The most slots a sampler keeps: 10 MiB of keys, which still cover 10^5 datasets one to a slot.
constexpr std::uint64_t most_slots = std::uint64_t{1} << 17;

}  // namespace

seeded_sampler::seeded_sampler(std::uint64_t seed, std::span<const std::uint64_t> sizes,
                               std::uint64_t expected_records)
    : seed_(seed), sizes_(sizes) {
    const std::uint64_t wanted = std::clamp<std::uint64_t>(
        std::min<std::uint64_t>(sizes.size(), expected_records), 1, most_slots);
    slots_.assign(std::bit_ceil(wanted), pass_keys{no_dataset, 0, {}});
    slot_mask_ = slots_.size() - 1;
}

const seeded_sampler::pass_keys& seeded_sampler::keys_for(std::uint64_t dataset, std::uint64_t size,
                                                          std::uint64_t draw) {
    pass_keys& slot = slots_[dataset & slot_mask_];
    // Both comparisons: for sizes near 2^64, a draw of an earlier pass can lie less than a size
    // below the pass's first draw modulo 2^64.
    if (slot.dataset != dataset || draw < slot.first_draw || draw - slot.first_draw >= size)
        [[unlikely]] {
        const std::uint64_t pass = draw / size;
        slot = {dataset, pass * size, round_keys_of(seed_, dataset, pass)};
    }
    return slot;
}

void seeded_sampler::rewrite(BlendedIndexEntry* records, std::size_t count) {
    for (std::size_t done = 0; done < count; done += block_records) {
        rewrite_block(records + done, std::min(block_records, count - done));
    }
}

namespace {

// The networks of a block of records: each record's state, with a copy of its keys (a later
// record of the block may take over the slot that they came from), and one more lane that the
// groups of lanes are padded with.
struct block_state final {
    static constexpr std::size_t lanes = block_records + 1;
    std::array<std::uint64_t, lanes> values;
    std::array<std::uint64_t, lanes> sizes;
    std::array<feistel_halves, lanes> halves;
    std::array<round_key_array, lanes> keys;
};

// The records that run side by side within a block: as many as the registers hold the halves of.
constexpr std::size_t group_lanes = 8;

// One application of the network to the values of group_lanes lanes, round by round across the
// lanes, so that each round of one lane overlaps those of the others.
void encrypt_group(block_state& state, const std::uint32_t* lanes) {
    std::array<std::uint64_t, group_lanes> left;
    std::array<std::uint64_t, group_lanes> right;
    for (std::size_t j = 0; j < group_lanes; ++j) {
        const std::uint32_t i = lanes[j];
        left[j] = state.values[i] >> state.halves[i].bits;
        right[j] = state.values[i] & state.halves[i].mask;
    }
    // Unrolled, so that the halves stay in registers instead of going through memory each round.
#pragma GCC unroll 8
    for (int round = 0; round < feistel_rounds; ++round) {
#pragma GCC unroll 16
        for (std::size_t j = 0; j < group_lanes; ++j) {
            const std::uint32_t i = lanes[j];
            const std::uint64_t mixed =
                left[j] ^ (chain(state.keys[i][static_cast<std::size_t>(round)], right[j]) &
                           state.halves[i].mask);
            left[j] = right[j];
            right[j] = mixed;
        }
    }
    for (std::size_t j = 0; j < group_lanes; ++j) {
        const std::uint32_t i = lanes[j];
        state.values[i] = (left[j] << state.halves[i].bits) | right[j];
    }
}

}  // namespace

void seeded_sampler::rewrite_block(BlendedIndexEntry* records, std::size_t count) {
    block_state state;
    constexpr std::uint32_t padding_lane = block_records;
    state.values[padding_lane] = 0;
    state.sizes[padding_lane] = 1;
    state.halves[padding_lane] = feistel_halves_of(2);
    state.keys[padding_lane] = {};
    // The lanes still walking, padded to whole groups.
    std::array<std::uint32_t, block_records + group_lanes> walking;
    std::size_t walking_count = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t dataset = records[i].dataset_index;
        const std::uint64_t size = sizes_[dataset];
        if (size <= 1) {
            state.values[i] = 0;
            continue;
        }
        const pass_keys& pass = keys_for(dataset, size, records[i].sample_index);
        state.values[i] = records[i].sample_index - pass.first_draw;
        state.sizes[i] = size;
        state.halves[i] = feistel_halves_of(size);
        state.keys[i] = pass.keys;
        walking[walking_count++] = static_cast<std::uint32_t>(i);
    }
    // Every walking record takes one more step of its cycle walk, the steps of different records
    // independent of one another; then those that came out below their size leave the walk.
    while (walking_count > 0) {
        std::fill(walking.begin() + static_cast<std::ptrdiff_t>(walking_count),
                  walking.begin() + static_cast<std::ptrdiff_t>(walking_count + group_lanes),
                  padding_lane);
        for (std::size_t j = 0; j < walking_count; j += group_lanes) {
            encrypt_group(state, walking.data() + j);
        }
        std::size_t still = 0;
        for (std::size_t j = 0; j < walking_count; ++j) {
            const std::uint32_t i = walking[j];
            walking[still] = i;
            still += state.values[i] >= state.sizes[i];
        }
        walking_count = still;
    }
    for (std::size_t i = 0; i < count; ++i) records[i].sample_index = state.values[i];
}

}  // namespace blendindex
