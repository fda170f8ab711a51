#include <algorithm>
#include <array>

#include "order/seeded_walks.h"

namespace blendindex {

namespace {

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

// One job, group_lanes of its values at a time, each group's walks side by side with the job's
// keys; a lane whose walk has ended computes on until the group's last one has, and is ignored.
void refill_portable(const refill_job& job) {
    const std::uint64_t mask = mask_of(job.bits);
    for (std::uint32_t at = 0; at < job.count; at += group_lanes) {
        const std::uint32_t lanes = std::min<std::uint32_t>(group_lanes, job.count - at);
        std::array<std::uint64_t, group_lanes> values{};
        for (std::uint32_t j = 0; j < lanes; ++j) values[j] = job.first + at + j;
        unsigned walking = (1u << lanes) - 1;
        while (walking != 0) {
            std::array<std::uint64_t, group_lanes> left;
            std::array<std::uint64_t, group_lanes> right;
            for (std::size_t j = 0; j < group_lanes; ++j) {
                left[j] = values[j] >> job.bits;
                right[j] = values[j] & mask;
            }
#pragma GCC unroll 8
            for (std::size_t round = 0; round < feistel_rounds; ++round) {
#pragma GCC unroll 16
                for (std::size_t j = 0; j < group_lanes; ++j) {
                    const std::uint64_t mixed =
                        left[j] ^ (mix64(job.keys[round] + right[j]) & mask);
                    left[j] = right[j];
                    right[j] = mixed;
                }
            }
            for (std::uint32_t j = 0; j < lanes; ++j) {
                values[j] = (left[j] << job.bits) | right[j];
                if ((walking >> j & 1u) != 0 && values[j] < job.size) {
                    job.out[at + j] = static_cast<std::uint32_t>(values[j]);
                    walking &= ~(1u << j);
                }
            }
        }
    }
}

}  // namespace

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

void run_refills(const refill_job* jobs, std::size_t count, kernel_choice kernel) {
#if BLENDINDEX_X86_KERNELS
    if (kernel == kernel_choice::avx512) {
        refill_avx512(jobs, count);
        return;
    }
    if (kernel == kernel_choice::avx2) {
        refill_avx2(jobs, count);
        return;
    }
#else
    (void)kernel;
#endif
    for (std::size_t i = 0; i < count; ++i) refill_portable(jobs[i]);
}

}  // namespace blendindex
