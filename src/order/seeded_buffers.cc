#include "order/seeded_buffers.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/huge_page_allocator.h"
#include "order/sample_permutation.h"

namespace blendindex {

namespace {

// The samples that all datasets share: few datasets get long buffers, whose refills are long runs
// of one pass that fill the lanes well, and the most datasets that the buffers serve get 32 each.
// With more datasets, buffers of 12 samples made refills too short to fill the lanes, and at 10^5
// datasets the buffers cost as much as walking each record with its own keys (bench/README.md).
constexpr std::size_t samples_budget = std::size_t{1} << 20;
constexpr std::uint32_t least_capacity = 32;
constexpr std::uint32_t most_capacity = 1024;

// The most jobs a window gathers: a window whose refills need more ends before the record that
// needs them.
constexpr std::size_t most_jobs = window_records;

// How many records ahead the window's loop asks for the head of a record, where the heads are
// many and far apart.
constexpr std::size_t prefetch_distance = 16;
constexpr std::size_t heads_near = 4096;

}  // namespace

bool seeded_buffers::serve(std::span<const std::uint64_t> sizes, kernel_choice kernel) {
    // With AVX2, buffers of 32 samples each still cost less than walking each record with its own
    // keys well past 32,768 datasets. They stop at 131,072 (16 MiB of samples, 28 MiB in all):
    // at 262,144 they gained on one spread only, for 56 MiB against the slots' 12 (bench/README.md).
    const std::size_t most_datasets = kernel == kernel_choice::avx2
                                          ? 4 * samples_budget / least_capacity
                                          : samples_budget / least_capacity;
    return sizes.size() <= most_datasets &&
           std::all_of(sizes.begin(), sizes.end(),
                       [](std::uint64_t size) { return size <= std::uint64_t{1} << 32; });
}

std::uint32_t seeded_buffers::capacity(std::size_t dataset_count) {
    return static_cast<std::uint32_t>(std::clamp<std::size_t>(
        std::bit_floor(samples_budget / std::max<std::size_t>(dataset_count, 1)), least_capacity,
        most_capacity));
}

std::size_t seeded_buffers::bytes_per_dataset(std::size_t dataset_count) {
    return capacity(dataset_count) * sizeof(std::uint32_t) + sizeof(head) + sizeof(pass_state) +
           sizeof(key_row);
}

void seeded_buffers::samples_release::operator()(std::uint32_t* samples) const noexcept {
    release_block(samples, bytes, alignof(std::uint32_t));
}

seeded_buffers::seeded_buffers(std::uint64_t seed, std::span<const std::uint64_t> sizes,
                               std::uint64_t expected_records, kernel_choice kernel)
    : seed_(seed),
      sizes_(sizes),
      kernel_(kernel),
      capacity_(capacity(sizes.size())),
      // Every dataset holds no draw yet, and no window has refilled it.
      heads_(sizes.size(), head{0, 0, 0}),
      samples_(nullptr, samples_release{std::size_t{capacity_} * sizeof(std::uint32_t) *
                                        std::max<std::size_t>(sizes.size(), 1)}),
      keys_(sizes.size()),
      jobs_(most_jobs),
      waiting_(window_records) {
    // Not zeroed: a sample is read only after a refill wrote it.
    samples_.reset(static_cast<std::uint32_t*>(
        allocate_block(samples_.get_deleter().bytes, alignof(std::uint32_t))));
    // Refills start at about the records a dataset takes of those to come, so that few walks
    // run past a dataset's last draw when the records end.
    const std::uint64_t per_dataset = expected_records / std::max<std::uint64_t>(sizes.size(), 1);
    const auto first_refill = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(std::bit_floor(per_dataset), 1, capacity_));
    passes_.assign(sizes.size(), pass_state{0, 0, first_refill});
}

seeded_buffers::~seeded_buffers() = default;

void seeded_buffers::rewrite(BlendedIndexEntry* records, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        done += rewrite_window(records + done, std::min(window_records, count - done));
    }
}

bool seeded_buffers::schedule(std::uint64_t dataset, std::uint64_t size, std::uint64_t draw) {
    pass_state& pass = passes_[dataset];
    // Both comparisons, as in the sampler: the draw may lie before the pass.
    const bool same_pass =
        pass.bits != 0 && draw >= pass.first_draw && draw - pass.first_draw < size;
    const std::uint64_t first_draw = same_pass ? pass.first_draw : draw / size * size;
    const std::uint64_t value = draw - first_draw;
    const auto values = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        {std::uint64_t{pass.refill}, std::uint64_t{capacity_}, size - value}));
    const std::size_t jobs = (values + refill_job_values - 1) / refill_job_values;
    if (job_count_ + jobs > most_jobs) return false;
    if (!same_pass) {
        pass.first_draw = first_draw;
        pass.bits = static_cast<std::uint32_t>(feistel_halves_of(size).bits);
        keys_[dataset] = walk_keys_of(seed_, dataset, draw / size);
    }
    pass.refill = std::min(capacity_, pass.refill * 2);
    heads_[dataset] = {draw, values, window_};
    std::uint32_t* const samples = samples_.get() + dataset * capacity_;
    for (std::uint32_t at = 0; at < values; at += refill_job_values) {
        jobs_[job_count_++] = {keys_[dataset].keys.data(),
                               samples + at,
                               value + at,
                               size,
                               std::min(refill_job_values, values - at),
                               pass.bits};
    }
    return true;
}

std::size_t seeded_buffers::rewrite_window(BlendedIndexEntry* first, std::size_t count) {
    head* const heads = heads_.data();
    if (++window_ == 0) {
        // The windows' numbers wrapped: none may look as if it refilled samples in this window.
        for (head& each : heads_) each.window = 0;
        window_ = 1;
    }
    const std::uint32_t window = window_;
    const std::uint32_t* const samples = samples_.get();
    const std::uint64_t capacity = capacity_;
    const std::uint64_t* const sizes = sizes_.data();
    std::uint32_t* const waiting = waiting_.data();
    const bool far_apart = sizes_.size() > heads_near;
    const pass_state* const passes = passes_.data();
    const key_row* const keys = keys_.data();
    job_count_ = 0;
    std::size_t waiting_count = 0;
    std::size_t n = 0;
    for (; n < count; ++n) {
        // Two steps ahead: the head of a record, and later, the head at hand, its sample.
        if (far_apart && n + 2 * prefetch_distance < count) {
            const std::uint64_t ahead = first[n + 2 * prefetch_distance].dataset_index;
            __builtin_prefetch(heads + ahead);
            __builtin_prefetch(passes + ahead);
            __builtin_prefetch(&keys[ahead]);
            const BlendedIndexEntry& nearer = first[n + prefetch_distance];
            __builtin_prefetch(samples + nearer.dataset_index * capacity +
                               ((nearer.sample_index - heads[nearer.dataset_index].first_held) &
                                (capacity - 1)));
        }
        const std::uint64_t dataset = first[n].dataset_index;
        const std::uint64_t draw = first[n].sample_index;
        const head& held = heads[dataset];
        const std::uint64_t offset = draw - held.first_held;
        if (offset < held.held) {
            if (held.window != window) {
                first[n].sample_index = samples[dataset * capacity + offset];
            } else {
                // Its sample comes with this window's refill.
                waiting[waiting_count++] = static_cast<std::uint32_t>(n);
            }
            continue;
        }
        const std::uint64_t size = sizes[dataset];
        if (size <= 1) {
            first[n].sample_index = 0;
            continue;
        }
        // A second refill in one window would overwrite samples that records of the window still
        // wait for: the window ends first, and this record starts the next one.
        if (held.window == window || !schedule(dataset, size, draw)) break;
        waiting[waiting_count++] = static_cast<std::uint32_t>(n);
    }
    run_refills(jobs_.data(), job_count_, kernel_);
    for (std::size_t i = 0; i < waiting_count; ++i) {
        BlendedIndexEntry& record = first[waiting[i]];
        const head& held = heads[record.dataset_index];
        record.sample_index =
            samples[record.dataset_index * capacity + (record.sample_index - held.first_held)];
    }
    return n;
}

}  // namespace blendindex
