#include "order/rank_selection.h"

#include <algorithm>
#include <numeric>

#include "order/calendar_selection.h"
#include "order/rank_placement.h"

namespace blendindex {

namespace rank_steps {

std::uint64_t place_keys_portable(const placement& p, BlendedIndexEntry* records) {
    return place_four_keys(p, records);
}

}  // namespace rank_steps

namespace {

// Buckets of this many keys, with their records, stay in the second-level cache.
constexpr std::uint64_t default_rank_keys_per_bucket = 8192;

// The keys of p placed by the kernel kernel names.
std::uint64_t place_keys_with(kernel_choice kernel, const rank_steps::placement& p,
                              BlendedIndexEntry* records) {
#if BLENDINDEX_X86_KERNELS
    switch (kernel) {
        case kernel_choice::avx512:
            return rank_steps::place_keys_avx512(p, records);
        case kernel_choice::avx2:
            return rank_steps::place_keys_avx2(p, records);
        case kernel_choice::portable:
            break;
    }
#else
    (void)kernel;
#endif
    return rank_steps::place_keys_portable(p, records);
}

}  // namespace

bool rank_selection::accepts(std::span<const std::uint64_t> dataset_sizes) {
    if (dataset_sizes.size() > most_datasets || !calendar_selection::accepts(dataset_sizes))
        return false;
    // Every sum the kernel makes of ranks and counts, in doubles, then stays exact.
    std::uint64_t total = 0;
    for (const std::uint64_t size : dataset_sizes) total += size;  // at most 8 x 2^52
    return total <= calendar_selection::largest_size;
}

bool rank_selection::ties_often(std::uint64_t placed_size, std::uint64_t rival_size) {
    if (placed_size == 0 || rival_size == 0) return false;
    // k s' / s = k p / q in lowest terms, q = s / gcd(s, s'). Ties as rare as one in 64 keys cost
    // less in the fix-up than the arithmetic of ties costs on every key.
    const std::uint64_t q = placed_size / std::gcd(placed_size, rival_size);
    // 1 / q > 4 margins, with room for the product's rounding.
    return q <= 64 && static_cast<double>(q) * (static_cast<double>(rival_size) + 1.0) < 0x1p46;
}

rank_selection::rank_selection(std::span<const std::uint64_t> dataset_sizes, kernel_choice kernel)
    : rank_selection(dataset_sizes, {}, default_rank_keys_per_bucket, kernel) {}

rank_selection::rank_selection(std::span<const std::uint64_t> dataset_sizes,
                               std::span<const std::uint64_t> drawn_so_far, kernel_choice kernel)
    : rank_selection(dataset_sizes, drawn_so_far, default_rank_keys_per_bucket, kernel) {}

rank_selection::rank_selection(std::span<const std::uint64_t> dataset_sizes,
                               std::span<const std::uint64_t> drawn_so_far,
                               std::uint64_t keys_per_bucket, kernel_choice kernel)
    : dataset_count_(dataset_sizes.size()), kernel_(kernel), drawn_(dataset_sizes.size(), 0) {
    std::uint64_t total = 0;  // at most 8 x 2^52, no overflow
    std::uint64_t position = 0;
    for (std::size_t d = 0; d < dataset_count_; ++d) {
        sizes_[d] = dataset_sizes[d];
        walked_[d] = 0;
        total += sizes_[d];
        position += drawn_before(drawn_so_far, d);
    }
    for (std::size_t d = 0; d < dataset_count_; ++d) {
        for (std::size_t e = 0; e < dataset_count_; ++e) {
            ties_often_[d][e] = d != e && ties_often(sizes_[d], sizes_[e]);
        }
    }
    bucket_count_ = std::clamp<std::uint64_t>(total / std::max<std::uint64_t>(keys_per_bucket, 1),
                                              1, calendar_selection::largest_size);
    records_.resize(total / bucket_count_ + dataset_count_ + 1);
    next_ = ready_end_ = records_.data();
    if (position == total) {  // every record drawn, or none to draw
        buckets_filled_ = bucket_count_;
        std::copy(sizes_, sizes_ + dataset_count_, walked_);
        return;
    }
    if (position == 0) return;
    // The next record is the smallest next key of the datasets. Its bucket is the first whose
    // bound is above that key; the keys below the bucket are skipped, and so are the records of
    // the bucket that come before the position.
    double smallest = 1.0;
    for (std::size_t d = 0; d < dataset_count_; ++d) {
        const std::uint64_t drawn = drawn_so_far[d];
        if (drawn < sizes_[d]) smallest = std::min(smallest, fraction_of(drawn, sizes_[d]));
    }
    std::uint64_t bucket = std::min(
        static_cast<std::uint64_t>(smallest * small_to_double(bucket_count_)), bucket_count_ - 1);
    while (!(smallest < fraction_of(bucket + 1, bucket_count_))) ++bucket;
    while (bucket > 0 && smallest < fraction_of(bucket, bucket_count_)) --bucket;
    std::uint64_t below = 0;
    if (bucket > 0) {
        const double floor = fraction_of(bucket, bucket_count_);
        for (std::size_t d = 0; d < dataset_count_; ++d) {
            walked_[d] = keys_below(floor, sizes_[d]);
            below += walked_[d];
        }
    }
    buckets_filled_ = bucket;
    fill_next_bucket();
    next_ += position - below;
}

void rank_selection::fill_next_bucket() {
    std::uint64_t ends[most_datasets];
    std::uint64_t count = 0;
    while (count == 0) {
        const std::uint64_t bucket = buckets_filled_++;
        const double bound = fraction_of(bucket + 1, bucket_count_);
        for (std::size_t d = 0; d < dataset_count_; ++d) {
            ends[d] = walked_[d] == sizes_[d] ? sizes_[d] : keys_below(bound, sizes_[d]);
            count += ends[d] - walked_[d];
        }
    }
    if (records_.size() < count) records_.resize(count);
    BlendedIndexEntry* const records = records_.data();
    rank_steps::rival all[most_datasets];
    std::size_t with_keys = 0;
    std::size_t owners[most_datasets];
    for (std::size_t d = 0; d < dataset_count_; ++d) {
        if (ends[d] == walked_[d]) continue;
        all[with_keys] = {
            small_to_double(sizes_[d]), sizes_[d], walked_[d], false, 0.0, 0.0, false};
        owners[with_keys++] = d;
    }
    if (with_keys == 1) {
        // Alone in the bucket: its keys are its records, in order.
        const std::size_t d = owners[0];
        for (std::uint64_t k = walked_[d]; k < ends[d]; ++k) records[k - walked_[d]] = {d, k};
    } else {
        for (std::size_t i = 0; i < with_keys; ++i) {
            rank_steps::rival rivals[most_datasets];
            std::size_t rival_count = 0;
            std::uint64_t rank_offset = 0 - all[i].walked;
            bool any_tie_often = false;
            for (std::size_t j = 0; j < with_keys; ++j) {
                if (j == i) continue;
                rivals[rival_count] = all[j];
                rivals[rival_count].wins_ties = j < i;
                rivals[rival_count].ratio = all[j].size / all[i].size;
                rivals[rival_count].margin = (all[j].size + 1.0) * 0x1p-48;
                rivals[rival_count].ties_often = ties_often_[owners[i]][owners[j]];
                any_tie_often |= rivals[rival_count++].ties_often;
                rank_offset -= all[j].walked;
            }
            const rank_steps::placement p{owners[i], all[i].walked, ends[owners[i]], all[i].size,
                                          rivals,    rival_count,   rank_offset,     any_tie_often};
            keys_fixed_up_ += place_keys_with(kernel_, p, records);
        }
    }
    for (std::size_t d = 0; d < dataset_count_; ++d) walked_[d] = ends[d];
    next_ = records;
    ready_end_ = records + count;
}

void rank_selection::draw_many(BlendedIndexEntry* out, std::size_t count) {
    while (count > 0) {
        if (next_ == ready_end_) fill_next_bucket();
        const std::size_t taken = std::min<std::size_t>(count, ready_end_ - next_);
        std::copy(next_, next_ + taken, out);
        next_ += taken;
        out += taken;
        count -= taken;
    }
}

std::span<const std::uint64_t> rank_selection::number_sampled() const {
    std::copy(walked_, walked_ + dataset_count_, drawn_.begin());
    for (const BlendedIndexEntry* record = next_; record != ready_end_; ++record) {
        --drawn_[record->dataset_index];
    }
    return drawn_;
}

}  // namespace blendindex
