#include "order/seeded_buffers.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/huge_page_allocator.h"
#include "order/sample_permutation.h"

namespace blendindex {

namespace {

// The bytes that all blocks share: few datasets get long buffers, whose refills are long runs of
// one pass that fill the lanes well, and the most datasets that the buffers serve get two cache
// lines each. With more datasets, blocks of one line (12 samples) made refills too short to fill
// the lanes, and at 10^5 datasets the buffers cost as much as walking each record with its own
// keys (bench/README.md).
constexpr std::size_t blocks_budget = std::size_t{4} << 20;
constexpr std::size_t least_block_bytes = 128;
constexpr std::size_t most_block_bytes = 4096;

// A block's head: the first draw it holds (two words), how many it holds, the window that last
// refilled it.
constexpr std::size_t head_words = 4;
constexpr std::size_t count_word = 2;
constexpr std::size_t window_word = 3;

// The most jobs a window gathers: a window whose refills need more ends before the record that
// needs them.
constexpr std::size_t most_jobs = window_records;

// How many records ahead the window's loop asks for the block of a record, where the blocks are
// many and far apart.
constexpr std::size_t prefetch_distance = 16;
constexpr std::size_t blocks_near = 1024;

std::uint64_t first_held(const std::uint32_t* block) {
    std::uint64_t draw;
    std::memcpy(&draw, block, sizeof draw);
    return draw;
}

}  // namespace

bool seeded_buffers::serve(std::span<const std::uint64_t> sizes) {
    return sizes.size() <= blocks_budget / least_block_bytes &&
           std::all_of(sizes.begin(), sizes.end(),
                       [](std::uint64_t size) { return size <= std::uint64_t{1} << 32; });
}

std::size_t seeded_buffers::block_bytes(std::size_t dataset_count) {
    return std::clamp(std::bit_floor(blocks_budget / std::max<std::size_t>(dataset_count, 1)),
                      least_block_bytes, most_block_bytes);
}

std::size_t seeded_buffers::bytes_per_dataset(std::size_t dataset_count) {
    return block_bytes(dataset_count) + sizeof(pass_state) + sizeof(key_row);
}

void seeded_buffers::block_release::operator()(std::uint32_t* block) const noexcept {
    release_block(block, bytes, least_block_bytes);
}

seeded_buffers::seeded_buffers(std::uint64_t seed, std::span<const std::uint64_t> sizes,
                               std::uint64_t expected_records, kernel_choice kernel)
    : seed_(seed),
      sizes_(sizes),
      kernel_(kernel),
      block_words_(block_bytes(sizes.size()) / sizeof(std::uint32_t)),
      capacity_(static_cast<std::uint32_t>(block_words_ - head_words)),
      blocks_(nullptr,
              block_release{block_bytes(sizes.size()) * std::max<std::size_t>(sizes.size(), 1)}),
      keys_(sizes.size()),
      jobs_(most_jobs),
      waiting_(window_records) {
    blocks_.reset(static_cast<std::uint32_t*>(
        allocate_block(blocks_.get_deleter().bytes, least_block_bytes)));
    // Every block holds no draw yet, and no window has refilled it.
    for (std::size_t d = 0; d < sizes.size(); ++d) {
        std::fill_n(blocks_.get() + d * block_words_, head_words, 0);
    }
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

bool seeded_buffers::schedule(std::uint64_t dataset, std::uint64_t size, std::uint64_t draw,
                              std::uint32_t* block) {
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
        keys_[dataset].keys = round_keys_of(seed_, dataset, draw / size);
        for (std::uint64_t& key : keys_[dataset].keys) key += chain_increment;
    }
    pass.refill = std::min(capacity_, pass.refill * 2);
    std::memcpy(block, &draw, sizeof draw);
    block[count_word] = values;
    block[window_word] = window_;
    for (std::uint32_t at = 0; at < values; at += refill_job_values) {
        jobs_[job_count_++] = {keys_[dataset].keys.data(),
                               block + head_words + at,
                               value + at,
                               size,
                               std::min(refill_job_values, values - at),
                               pass.bits};
    }
    return true;
}

std::size_t seeded_buffers::rewrite_window(BlendedIndexEntry* first, std::size_t count) {
    std::uint32_t* const blocks = blocks_.get();
    if (++window_ == 0) {
        // The windows' numbers wrapped: none may look as if it refilled a block in this window.
        for (std::size_t d = 0; d < sizes_.size(); ++d) blocks[d * block_words_ + window_word] = 0;
        window_ = 1;
    }
    const std::uint32_t window = window_;
    const std::size_t words = block_words_;
    const std::uint64_t* const sizes = sizes_.data();
    std::uint32_t* const waiting = waiting_.data();
    const bool far_apart = sizes_.size() > blocks_near;
    const pass_state* const passes = passes_.data();
    const key_row* const keys = keys_.data();
    job_count_ = 0;
    std::size_t waiting_count = 0;
    std::size_t n = 0;
    for (; n < count; ++n) {
        if (far_apart && n + prefetch_distance < count) {
            const std::uint64_t ahead = first[n + prefetch_distance].dataset_index;
            __builtin_prefetch(blocks + ahead * words);
            __builtin_prefetch(passes + ahead);
            __builtin_prefetch(&keys[ahead]);
        }
        const std::uint64_t dataset = first[n].dataset_index;
        const std::uint64_t draw = first[n].sample_index;
        std::uint32_t* const block = blocks + dataset * words;
        const std::uint64_t offset = draw - first_held(block);
        if (offset < block[count_word]) {
            if (block[window_word] != window) {
                first[n].sample_index = block[head_words + offset];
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
        // A second refill of a block in one window would overwrite samples that records of the
        // window still wait for: the window ends first, and this record starts the next one.
        if (block[window_word] == window || !schedule(dataset, size, draw, block)) break;
        waiting[waiting_count++] = static_cast<std::uint32_t>(n);
    }
    run_refills(jobs_.data(), job_count_, kernel_);
    for (std::size_t i = 0; i < waiting_count; ++i) {
        BlendedIndexEntry& record = first[waiting[i]];
        const std::uint32_t* const block = blocks + record.dataset_index * words;
        record.sample_index = block[head_words + (record.sample_index - first_held(block))];
    }
    return n;
}

}  // namespace blendindex
