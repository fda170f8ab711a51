#include "order/tournament_selection.h"

#include <limits>

namespace blendindex {

tournament_selection::tournament_selection(std::span<const std::uint64_t> dataset_sizes)
    : tournament_selection(dataset_sizes, {}) {}

tournament_selection::tournament_selection(std::span<const std::uint64_t> dataset_sizes,
                                           std::span<const std::uint64_t> drawn_so_far)
    : dataset_sizes_(dataset_sizes),
      number_sampled_(dataset_sizes.size(), 0),
      next_fraction_(dataset_sizes.size()),
      leaf_count_(std::bit_ceil(dataset_sizes.size())),
      losers_(leaf_count_) {
    for (std::size_t d = 0; d < dataset_sizes.size(); ++d) {
        number_sampled_[d] = drawn_before(drawn_so_far, d);
        next_fraction_[d] = fraction_of(number_sampled_[d] + 1, dataset_sizes[d]);
    }
    // Play every match once, bottom up: winners[n] is the winner below node n, and node
    // leaf_count_ + d is leaf d. With a single dataset there is no match: node 1 is its leaf.
    std::vector<key> winners(2 * leaf_count_);
    for (std::size_t leaf = 0; leaf < leaf_count_; ++leaf) {
        const double fraction = leaf < dataset_sizes.size()
                                    ? current_fraction(number_sampled_[leaf], dataset_sizes[leaf])
                                    : std::numeric_limits<double>::infinity();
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

}  // namespace blendindex
