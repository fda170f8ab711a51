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
    return std::all_of(dataset_sizes.begin(), dataset_sizes.end(),
                       [](std::uint64_t size) { return size <= largest_size; });
}

calendar_selection::calendar_selection(std::span<const std::uint64_t> dataset_sizes)
    // A few thousand keys amortize the counts of the radix sort; one per dataset amortizes the
    // walk over the datasets.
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
    const std::uint64_t capacity = total / bucket_count_ + 2 * unfinished_.size() + 64;
    // Clearing the counts of every digit value pays off only over many keys; small buckets count
    // theirs after collecting them, when there are enough to need counting at all.
    count_while_collecting_ = total / bucket_count_ >= digit_values;
    // Should the estimate ever fall short, bucket_ grows; scratch_ follows it in sort_bucket.
    bucket_.reserve(capacity);
    scratch_.resize(capacity);
    digit_counts_.resize(max_digits * digit_values);
}

void calendar_selection::fill_next_bucket() {
    bucket_.clear();
    std::uint64_t base = 0;
    int digits = 0;
    while (bucket_.empty() && buckets_filled_ < bucket_count_) {
        ++buckets_filled_;
        const double bound = fraction_of(buckets_filled_, bucket_count_);
        // Every key of this bucket is at least the previous bound and below this one, so its bits
        // differ from the previous bound's in the bits of the distance between the two.
        base = std::bit_cast<std::uint64_t>(bucket_floor_);
        const std::uint64_t span = std::bit_cast<std::uint64_t>(bound) - base;
        digits = span == 0 ? 0 : (std::bit_width(span - 1) + digit_bits - 1) / digit_bits;
        const int counted_digits = count_while_collecting_ ? digits : 0;
        std::fill_n(digit_counts_.begin(), counted_digits * digit_values, 0);
        collect_keys_below(bound, base, counted_digits);
        bucket_floor_ = bound;
    }
    if (bucket_.size() <= insertion_sort_limit) {
        sort_few_keys();
        next_ = bucket_.data();
    } else {
        if (!count_while_collecting_) count_digits(base, digits);
        next_ = sort_bucket(base, digits);
    }
    bucket_end_ = next_ + bucket_.size();
}

void calendar_selection::sort_few_keys() {
    for (std::size_t i = 1; i < bucket_.size(); ++i) {
        const entry moving = bucket_[i];
        std::size_t j = i;
        for (; j > 0 && moving.fraction_bits < bucket_[j - 1].fraction_bits; --j) {
            bucket_[j] = bucket_[j - 1];
        }
        bucket_[j] = moving;
    }
}

void calendar_selection::count_digits(std::uint64_t base, int digits) {
    std::fill_n(digit_counts_.begin(), digits * digit_values, 0);
    for (const entry& e : bucket_) {
        for (int digit = 0; digit < digits; ++digit) {
            ++digit_counts_[digit * digit_values + digit_value(e.fraction_bits, base, digit)];
        }
    }
}

void calendar_selection::collect_keys_below(double bound, std::uint64_t base, int digits) {
    std::size_t kept = 0;
    for (cursor c : unfinished_) {
        while (c.next_fraction < bound) {
            const std::uint64_t bits = std::bit_cast<std::uint64_t>(c.next_fraction);
            bucket_.push_back({bits, c.dataset});
            for (int digit = 0; digit < digits; ++digit) {
                ++digit_counts_[digit * digit_values + digit_value(bits, base, digit)];
            }
            c.next_fraction = fraction_of(++c.walked, c.size);
        }
        if (c.walked < c.size) unfinished_[kept++] = c;
    }
    unfinished_.resize(kept);
}

// A least significant digit first radix sort over the bits in which the keys differ from base:
// each pass is a stable counting sort by one digit, so the keys end up ordered by all of them, and
// equal keys stay in the order they were appended.
const calendar_selection::entry* calendar_selection::sort_bucket(std::uint64_t base, int digits) {
    const std::size_t count = bucket_.size();
    entry* source = bucket_.data();
    if (scratch_.size() < count) scratch_.resize(count);
    entry* target = scratch_.data();
    for (int digit = 0; digit < digits; ++digit) {
        std::size_t* const counts = &digit_counts_[digit * digit_values];
        // A digit that all keys share would only copy them.
        if (counts[digit_value(source[0].fraction_bits, base, digit)] == count) continue;
        std::size_t start = 0;
        for (std::size_t value = 0; value < digit_values; ++value) {
            const std::size_t keys = counts[value];
            counts[value] = start;
            start += keys;
        }
        for (std::size_t i = 0; i < count; ++i) {
            const entry e = source[i];
            target[counts[digit_value(e.fraction_bits, base, digit)]++] = e;
        }
        std::swap(source, target);
    }
    return source;
}

proportional_selection::proportional_selection(std::span<const std::uint64_t> dataset_sizes)
    : strategy_(chosen_strategy(dataset_sizes)) {}

}  // namespace blendindex
