#include "lib/selection.h"

#include <limits>

namespace blendindex {
namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// An empty dataset starts where a finished one can never get, so it never wins a draw.
double starting_fraction(std::uint64_t size) { return size == 0 ? infinity : 0.0; }

std::variant<plain_scan_selection, tournament_selection> chosen_strategy(
    std::span<const std::uint64_t> dataset_sizes) {
    if (dataset_sizes.size() < proportional_selection::tournament_threshold) {
        return plain_scan_selection(dataset_sizes);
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
