// Proportional selection: every draw takes the dataset that has contributed the smallest fraction
// of its own samples so far, the lowest index among equals.
//
// Three strategies give the same stream: a plain scan of every fraction, the fastest for a handful
// of datasets; a loser tree that finds the same minimum in log2(dataset count) steps; and a
// calendar that sorts the draws of one range of fractions at a time, the fastest for thousands of
// datasets. The hot loop picks one once, through proportional_selection::visit, and then calls it
// directly.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "format/index_format.h"

namespace blendindex {

// The fraction is recomputed from the counter at every draw, never accumulated. A size of 0 gives
// positive infinity, which no other fraction reaches.
inline double fraction_of(std::uint64_t drawn, std::uint64_t size) {
    return static_cast<double>(drawn) / static_cast<double>(size);
}

// Scans every fraction on every draw and keeps the first minimum.
class plain_scan_selection final {
  public:
    // Keeps a view of dataset_sizes, which must outlive the selection. Allocates two arrays of
    // dataset_sizes.size() elements (std::bad_alloc when that fails).
    explicit plain_scan_selection(std::span<const std::uint64_t> dataset_sizes);

    // The next record. Datasets of size 0 are never drawn; the caller draws at most the sum of
    // the sizes times, so a dataset with samples left always exists.
    BlendedIndexEntry draw() {
        const std::size_t chosen = first_minimum();
        const std::uint64_t drawn_before = number_sampled_[chosen]++;
        sampled_fraction_[chosen] = fraction_of(number_sampled_[chosen], dataset_sizes_[chosen]);
        return {chosen, drawn_before};
    }

    std::span<const std::uint64_t> number_sampled() const { return number_sampled_; }

  private:
    std::size_t first_minimum() const {
        std::size_t best = 0;
        for (std::size_t d = 1; d < sampled_fraction_.size(); ++d) {
            if (sampled_fraction_[d] < sampled_fraction_[best]) best = d;
        }
        return best;
    }

    std::span<const std::uint64_t> dataset_sizes_;
    std::vector<std::uint64_t> number_sampled_;
    std::vector<double> sampled_fraction_;
};

// A loser tree over the datasets' fractions. Each draw takes the winner and replays its matches
// from its leaf to the root, one comparison per level.
//
// A match compares (fraction, dataset index) as one unsigned 128-bit key: the bits of a
// non-negative double order as its value does, infinity included, and the index below them makes
// the lower index win a tie, as the first minimum of a scan does. Comparing whole keys also lets
// the compiler pick the winner of a match without a branch, whose outcome no predictor could guess.
class tournament_selection final {
  public:
    // Keeps a view of dataset_sizes, which must outlive the selection; needs at least one dataset.
    // Allocates O(dataset_sizes.size()) memory (std::bad_alloc when that fails).
    explicit tournament_selection(std::span<const std::uint64_t> dataset_sizes);

    // The next record, the same as plain_scan_selection::draw would give.
    BlendedIndexEntry draw() {
        const std::size_t chosen = winner_;
        const std::uint64_t drawn_before = number_sampled_[chosen]++;
        // The new fraction was computed at the previous draw of this dataset, so the division
        // stays off the path from one draw to the next; this draw prepares the one after it.
        key rising = make_key(next_fraction_[chosen], chosen);
        next_fraction_[chosen] = fraction_of(drawn_before + 2, dataset_sizes_[chosen]);
        for (std::size_t node = (leaf_count_ + chosen) / 2; node != 0; node /= 2) {
            const key stored = losers_[node];
            const bool stored_wins = stored < rising;
            losers_[node] = stored_wins ? rising : stored;
            rising = stored_wins ? stored : rising;
        }
        winner_ = static_cast<std::size_t>(rising);
        return {chosen, drawn_before};
    }

    std::span<const std::uint64_t> number_sampled() const { return number_sampled_; }

  private:
    __extension__ typedef unsigned __int128 key;  // a GCC and Clang type, outside ISO C++
    static key make_key(double fraction, std::size_t dataset) {
        return (key{std::bit_cast<std::uint64_t>(fraction)} << 64) | dataset;
    }

    std::span<const std::uint64_t> dataset_sizes_;
    std::vector<std::uint64_t> number_sampled_;
    // The fraction each dataset will have after its next draw.
    std::vector<double> next_fraction_;
    // A power of two at least the dataset count; the leaves past the last dataset hold infinity
    // with indices above every dataset's, so they never win.
    std::size_t leaf_count_;
    // losers_[n] for 1 <= n < leaf_count_: the loser of the match at node n, whose children are
    // 2n and 2n + 1; leaf d is node leaf_count_ + d. losers_[0] is unused.
    std::vector<key> losers_;
    std::size_t winner_;
};

// Takes the records in order of their keys, a bucket of keys at a time.
//
// Why this gives the scan's stream: the k-th draw of dataset d (k = 0 .. size - 1) happens when
// its fraction is fraction_of(k, size), so give that draw the key (fraction_of(k, size), d). A
// dataset's keys do not decrease with k, because the conversions are exact (size <= largest_size)
// and a correctly rounded division is monotone in its numerator. Then every draw of the scan takes
// the smallest (fraction, index) among the next keys of the datasets with samples left: a finished
// dataset's fraction is size / size = 1.0 exactly, while every key is at most
// fraction_of(size - 1, size) <= 1 - 2^-52 < 1, so a finished dataset never wins while another has
// samples left, and the caller stops drawing when none has; an empty dataset starts at infinity
// and has no keys. That is a merge of the datasets' key
// sequences, whose output is every key sorted by (fraction, index, k). Sorting the keys of a range
// of fractions at a time gives the same order, as long as the ranges follow each other and together
// cover every key.
//
// The ranges are [bound(b - 1), bound(b)) for b = 0 .. bucket count - 1, with bound(-1) = 0.0 and
// bound(b) = fraction_of(b + 1, bucket count), which grows with b and ends at exactly 1.0; a
// dataset's keys in a range are found by walking its cursor forward, comparing the very doubles the
// scan would compare. The keys of a range are appended dataset by dataset, each in k order, so a
// stable sort by fraction alone yields (fraction, index, k) order. The bucket count is chosen so
// that a bucket holds a few thousand keys or about one per dataset, which keeps memory O(datasets)
// whatever the sizes add up to, and the walk over the datasets costs O(1) per key.
class calendar_selection final {
  public:
    // Sizes above this can give keys that are not monotone, or a last key that rounds to 1.0.
    static constexpr std::uint64_t largest_size = std::uint64_t{1} << 52;
    // Whether every size is at most largest_size.
    static bool accepts(std::span<const std::uint64_t> dataset_sizes);

    // Needs accepts(dataset_sizes). Allocates O(dataset_sizes.size()) memory (std::bad_alloc when
    // that fails) and keeps no view of dataset_sizes.
    explicit calendar_selection(std::span<const std::uint64_t> dataset_sizes);
    // As above, with buckets that hold about keys_per_bucket keys each (at least 1), which only
    // changes the speed and the memory.
    calendar_selection(std::span<const std::uint64_t> dataset_sizes, std::uint64_t keys_per_bucket);

    // The next record, the same as plain_scan_selection::draw would give.
    BlendedIndexEntry draw() {
        if (next_ == bucket_end_) [[unlikely]]
            fill_next_bucket();
        const std::size_t chosen = next_->dataset;
        ++next_;
        return {chosen, number_sampled_[chosen]++};
    }

    std::span<const std::uint64_t> number_sampled() const { return number_sampled_; }

  private:
    // A key: the bits of the fraction, which order as its value does, and the dataset.
    struct entry {
        std::uint64_t fraction_bits;
        std::uint64_t dataset;
    };
    // A dataset with keys not yet in a bucket; next_fraction is fraction_of(walked, size).
    struct cursor {
        double next_fraction;
        std::uint64_t walked;
        std::uint64_t size;
        std::uint64_t dataset;
    };

    // Collects and sorts the keys of the next bucket that has any, and points next_ at them.
    void fill_next_bucket();
    // Appends the keys below bound of every cursor, counting the values of their digits (of the
    // bits above base), and drops the cursors that have no keys left.
    void collect_keys_below(double bound, std::uint64_t base, int digits);
    // Sorts bucket_ stably by fraction_bits, from the digit counts; returns where the sorted keys
    // are, in bucket_ or in scratch_.
    const entry* sort_bucket(std::uint64_t base, int digits);
    // Sorts bucket_ stably by fraction_bits, for buckets too small for counts to pay off.
    void sort_few_keys();
    // Counts the values of the digits of the keys in bucket_, for buckets that did not count them
    // while collecting.
    void count_digits(std::uint64_t base, int digits);

    static constexpr std::size_t insertion_sort_limit = 32;
    static constexpr int digit_bits = 11;
    static constexpr std::size_t digit_values = std::size_t{1} << digit_bits;
    static constexpr std::uint64_t digit_mask = digit_values - 1;
    static constexpr int max_digits = (64 + digit_bits - 1) / digit_bits;
    // The digit-th digit, least significant first, of the distance of key bits from base.
    static std::size_t digit_value(std::uint64_t bits, std::uint64_t base, int digit) {
        return ((bits - base) >> (digit * digit_bits)) & digit_mask;
    }

    std::vector<std::uint64_t> number_sampled_;
    std::vector<cursor> unfinished_;  // in dataset order
    std::uint64_t bucket_count_;
    std::uint64_t buckets_filled_ = 0;
    double bucket_floor_ = 0.0;  // the bound below the next bucket's keys
    bool count_while_collecting_;
    std::vector<entry> bucket_;
    std::vector<entry> scratch_;
    std::vector<std::size_t> digit_counts_;
    const entry* next_ = nullptr;
    const entry* bucket_end_ = nullptr;
};

// The selection of one run, with its strategy chosen once by the number of datasets and, for the
// calendar, by the largest size.
class proportional_selection final {
  public:
    // Below this many datasets a scan is faster than replaying a tree.
    static constexpr std::size_t tournament_threshold = 4;
    // From this many datasets on, sorting buckets of keys is faster than the tree, whose draws
    // wait for one another's memory reads.
    static constexpr std::size_t calendar_threshold = 1000;

    explicit proportional_selection(std::span<const std::uint64_t> dataset_sizes);

    // Calls f with the chosen strategy itself, so that a loop inside f draws without dispatch.
    template <typename F>
    decltype(auto) visit(F&& f) {
        return std::visit(static_cast<F&&>(f), strategy_);
    }

    BlendedIndexEntry draw() {
        return visit([](auto& strategy) { return strategy.draw(); });
    }
    std::span<const std::uint64_t> number_sampled() const {
        return std::visit([](const auto& strategy) { return strategy.number_sampled(); },
                          strategy_);
    }

  private:
    std::variant<plain_scan_selection, tournament_selection, calendar_selection> strategy_;
};

}  // namespace blendindex
