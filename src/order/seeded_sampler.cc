#include "order/seeded_sampler.h"

#include <algorithm>
#include <bit>
#include <numeric>

namespace blendindex {

namespace {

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

// The fewest datasets for which their buffers of samples serve the records (with AVX-512 or AVX2,
// whose refills have lanes to fill; the portable refill costs twice the walks it would replace):
// with fewer, the records of a window share passes enough to walk in groups, which costs less than
// a look-up a record (with AVX2 too: at 16 and 32 log-spread datasets the buffers were slower).
// (Up to the most that seeded_buffers::serve allows, whose buffers beyond that hold too few
// samples for their refills to fill the lanes.)
constexpr std::size_t fewest_buffered_datasets = 64;

// The most slots a sampler keeps: 12 MiB of keys and owners, which still cover 10^5 datasets one
// to a slot.
constexpr std::uint64_t most_slots = std::uint64_t{1} << 17;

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

seeded_sampler::seeded_sampler(std::uint64_t seed, std::span<const std::uint64_t> sizes,
                               std::uint64_t expected_records, kernel_choice kernel)
    : seed_(seed), sizes_(sizes), kernel_(kernel) {
    if (kernel != kernel_choice::portable && sizes.size() >= fewest_buffered_datasets &&
        seeded_buffers::serve(sizes, kernel)) {
        buffers_ = std::make_unique<seeded_buffers>(seed, sizes, expected_records, kernel);
        return;
    }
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
    rows_[slot] = walk_keys_of(seed_, dataset, pass);
}

void seeded_sampler::rewrite(BlendedIndexEntry* records, std::size_t count) {
    if (buffers_) {
        buffers_->rewrite(records, count);
        return;
    }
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
