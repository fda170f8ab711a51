#include "lib/selection.h"

#include <algorithm>
#include <limits>

namespace blendindex {
namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// An empty dataset starts where a finished one can never get, so it never wins a draw.
double starting_fraction(std::uint64_t size) { return size == 0 ? infinity : 0.0; }

std::variant<plain_scan_selection, tournament_selection, calendar_selection> chosen_strategy(
    std::span<const std::uint64_t> dataset_sizes) {
    if (dataset_sizes.size() < proportional_selection::tournament_threshold) {
        return plain_scan_selection(dataset_sizes);
    }
    if (dataset_sizes.size() >= proportional_selection::calendar_threshold &&
        calendar_selection::accepts(dataset_sizes)) {
        return calendar_selection(dataset_sizes);
    }
    return tournament_selection(dataset_sizes);
}

}  // namespace

plain_scan_selection::plain_scan_selection(std::span<const std::uint64_t> dataset_sizes)
    : dataset_sizes_(dataset_sizes),
      number_sampled_(dataset_sizes.size(), 0),
      sampled_fraction_(dataset_sizes.size(), 0.0) {
    for (std::size_t d = 0; d < dataset_sizes.size(); ++d) {
        sampled_fraction_[d] = starting_fraction(dataset_sizes[d]);
    }
}

tournament_selection::tournament_selection(std::span<const std::uint64_t> dataset_sizes)
    : dataset_sizes_(dataset_sizes),
      number_sampled_(dataset_sizes.size(), 0),
      next_fraction_(dataset_sizes.size()),
      leaf_count_(std::bit_ceil(dataset_sizes.size())),
      losers_(leaf_count_) {
    for (std::size_t d = 0; d < dataset_sizes.size(); ++d) {
        next_fraction_[d] = fraction_of(1, dataset_sizes[d]);
    }
    // Play every match once, bottom up: winners[n] is the winner below node n, and node
    // leaf_count_ + d is leaf d. With a single dataset there is no match: node 1 is its leaf.
    std::vector<key> winners(2 * leaf_count_);
    for (std::size_t leaf = 0; leaf < leaf_count_; ++leaf) {
        const double fraction =
            leaf < dataset_sizes.size() ? starting_fraction(dataset_sizes[leaf]) : infinity;
        winners[leaf_count_ + leaf] = make_key(fraction, leaf);
    }
    for (std::size_t node = leaf_count_ - 1; node != 0; --node) {
        const key left = winners[2 * node];
        const key right = winners[2 * node + 1];
        winners[node] = left < right ? left : right;
        losers_[node] = left < right ? right : left;
    }
    winner_ = static_cast<std::size_t>(winners[1]);
}

bool calendar_selection::accepts(std::span<const std::uint64_t> dataset_sizes) {
    return dataset_sizes.size() <= most_datasets &&
           std::all_of(dataset_sizes.begin(), dataset_sizes.end(),
                       [](std::uint64_t size) { return size <= largest_size; });
}

calendar_selection::calendar_selection(std::span<const std::uint64_t> dataset_sizes)
    // A few thousand keys amortize the counts of the sort; one per dataset amortizes the walk
    // over the datasets.
    : calendar_selection(dataset_sizes, std::max<std::uint64_t>(dataset_sizes.size(), 4096)) {}

calendar_selection::calendar_selection(std::span<const std::uint64_t> dataset_sizes,
                                       std::uint64_t keys_per_bucket)
    : number_sampled_(dataset_sizes.size(), 0) {
    std::uint64_t total = 0;  // at most 2^52 per dataset, so a saturated sum is still a bound
    for (std::size_t d = 0; d < dataset_sizes.size(); ++d) {
        const std::uint64_t size = dataset_sizes[d];
        if (size == 0) continue;  // never drawn
        unfinished_.push_back({0.0, 0, size, d});
        if (__builtin_add_overflow(total, size, &total))
            total = std::numeric_limits<std::uint64_t>::max();
    }
    // Each bucket spans 1 / bucket_count_ of the fractions, so it holds about total /
    // bucket_count_ keys, plus at most two per dataset for the ends of the range and rounding.
    bucket_count_ = std::clamp<std::uint64_t>(total / std::max<std::uint64_t>(keys_per_bucket, 1),
                                              1, largest_size);
    const std::uint64_t keys_per_range = total / bucket_count_;
    // About one key per sub-bucket leaves few keys for the insertion sort to move.
    sub_bucket_bits_ = std::min(
        static_cast<int>(std::bit_width(std::max<std::uint64_t>(keys_per_range, 1) - 1)), 24);
    sub_bucket_counts_.resize(std::size_t{1} << sub_bucket_bits_);
    // Should the estimate ever fall short, keys_ grows; sorted_ follows it in sort_keys.
    const std::uint64_t capacity = keys_per_range + 2 * unfinished_.size() + 64;
    keys_.resize(capacity);
    sorted_.resize(capacity);
}

std::span<const std::uint64_t> calendar_selection::number_sampled() const {
    if (next_ == ready_end_) return number_sampled_;
    // The records of the bucket are counted from the moment their keys are collected.
    drawn_.assign(number_sampled_.begin(), number_sampled_.end());
    for (const entry* record = next_; record != ready_end_; ++record) --drawn_[record->dataset];
    return drawn_;
}

void calendar_selection::draw_many(BlendedIndexEntry* out, std::size_t count) {
    while (count > 0) {
        if (next_ == ready_end_) fill_next_bucket();
        const std::size_t taken = std::min<std::size_t>(count, ready_end_ - next_);
        for (std::size_t i = 0; i < taken; ++i) out[i] = {next_[i].dataset, next_[i].value};
        next_ += taken;
        out += taken;
        count -= taken;
    }
}

void calendar_selection::fill_next_bucket() {
    std::fill(sub_bucket_counts_.begin(), sub_bucket_counts_.end(), 0);
    std::size_t count = 0;
    std::uint64_t base = 0;
    int shift = 0;
    while (count == 0 && buckets_filled_ < bucket_count_) {
        ++buckets_filled_;
        const double bound = fraction_of(buckets_filled_, bucket_count_);
        // Every key of this bucket is at least the previous bound and below this one, so its bits
        // differ from the previous bound's by less than span; the sub-bucket is the top
        // sub_bucket_bits_ bits of that distance.
        base = std::bit_cast<std::uint64_t>(bucket_floor_);
        const std::uint64_t span = std::bit_cast<std::uint64_t>(bound) - base;
        shift = std::max(0, static_cast<int>(std::bit_width(span - 1)) - sub_bucket_bits_);
        count = collect_keys_below(bound, base, shift);
        bucket_floor_ = bound;
    }
    sort_keys(count, base, shift);
    make_records(count);
    next_ = sorted_.data();
    ready_end_ = next_ + count;
}

namespace {

// Exact for the counts and sizes of a calendar, which are below 2^53, and a single instruction,
// where the conversion of an unsigned 64-bit integer takes several.
double small_to_double(std::uint64_t n) {
    return static_cast<double>(static_cast<std::int64_t>(n));
}

// The first k in [from + 1, size] with k = size or k / size >= bound, given that from / size <
// bound; next is set to k / size when k < size.
std::uint64_t end_of_keys_below(double bound, std::uint64_t from, std::uint64_t size,
                                double& next) {
    const double size_double = small_to_double(size);
    const double estimate = bound * size_double;  // bound <= 1, so at most size
    std::uint64_t end = static_cast<std::uint64_t>(static_cast<std::int64_t>(estimate));
    if (small_to_double(end) < estimate) ++end;
    end = std::clamp(end, from + 1, size);
    next = 0.0;
    if (end < size) next = small_to_double(end) / size_double;
    while (end < size && next < bound) {
        ++end;
        if (end < size) next = small_to_double(end) / size_double;
    }
    while (end > from + 1) {
        const double last = small_to_double(end - 1) / size_double;
        if (last < bound) break;
        --end;
        next = last;
    }
    return end;
}

}  // namespace

std::size_t calendar_selection::collect_keys_below(double bound, std::uint64_t base, int shift) {
    std::size_t count = 0;
    std::size_t kept = 0;
    std::uint32_t* const counts = sub_bucket_counts_.data();
    for (cursor c : unfinished_) {
        if (!(c.next_fraction < bound)) {
            unfinished_[kept++] = c;
            continue;
        }
        double next = 0.0;
        const std::uint64_t end = end_of_keys_below(bound, c.walked, c.size, next);
        if (count + (end - c.walked) > keys_.size()) keys_.resize(count + (end - c.walked));
        entry* const keys = keys_.data();
        // The same divisions as fraction_of, in the same doubles.
        const double size = small_to_double(c.size);
        for (std::uint64_t k = c.walked; k < end; ++k) {
            const std::uint64_t bits = std::bit_cast<std::uint64_t>(small_to_double(k) / size);
            keys[count++] = {c.dataset | (end - 1 - k) << dataset_bits, bits};
            ++counts[(bits - base) >> shift];
        }
        c.walked = end;
        number_sampled_[c.dataset] = end;
        c.next_fraction = next;
        if (c.walked < c.size) unfinished_[kept++] = c;
    }
    unfinished_.resize(kept);
    return count;
}

void calendar_selection::sort_keys(std::size_t count, std::uint64_t base, int shift) {
    if (sorted_.size() < count) sorted_.resize(count);
    entry* const sorted = sorted_.data();
    const entry* const keys = keys_.data();
    const auto by_value = [](const entry& a, const entry& b) { return a.value < b.value; };
    // The first range reaches down to 0.0 across many binades, where the bits do not spread the
    // keys evenly over the sub-buckets; it is sorted once per selection.
    if (base == 0) {
        std::copy_n(keys, count, sorted);
        std::stable_sort(sorted, sorted + count, by_value);
        return;
    }
    std::uint32_t start = 0;
    for (std::uint32_t& keys_in_sub_bucket : sub_bucket_counts_) {
        const std::uint32_t here = keys_in_sub_bucket;
        keys_in_sub_bucket = start;
        start += here;
    }
    std::uint32_t* const starts = sub_bucket_counts_.data();
    for (std::size_t i = 0; i < count; ++i) {
        const entry e = keys[i];
        sorted[starts[(e.value - base) >> shift]++] = e;
    }
    // Keys are now in order of their sub-buckets; within one, in the order they were collected.
    std::size_t moves_left = insertion_moves_per_key * count;
    for (std::size_t i = 1; i < count; ++i) {
        if (!(sorted[i].value < sorted[i - 1].value)) continue;
        const entry moving = sorted[i];
        std::size_t j = i;
        do {
            sorted[j] = sorted[j - 1];
            --j;
        } while (j > 0 && moving.value < sorted[j - 1].value);
        sorted[j] = moving;
        const std::size_t moved = i - j;
        if (moved > moves_left) {
            std::stable_sort(sorted, sorted + count, by_value);
            return;
        }
        moves_left -= moved;
    }
}

void calendar_selection::make_records(std::size_t count) {
    entry* const sorted = sorted_.data();
    const std::uint64_t* const collected = number_sampled_.data();
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t dataset = sorted[i].dataset & dataset_mask;
        sorted[i] = {dataset, collected[dataset] - 1 - (sorted[i].dataset >> dataset_bits)};
    }
}

proportional_selection::proportional_selection(std::span<const std::uint64_t> dataset_sizes)
    : strategy_(chosen_strategy(dataset_sizes)) {}

std::optional<std::uint64_t> checked_total_count(std::span<const std::uint64_t> dataset_sizes) {
    std::uint64_t total = 0;
    for (const std::uint64_t size : dataset_sizes) {
        if (__builtin_add_overflow(total, size, &total)) return std::nullopt;
    }
    return total;
}

}  // namespace blendindex
