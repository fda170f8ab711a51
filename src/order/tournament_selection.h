// The loser tree: log2(dataset count) comparisons a draw, for any sizes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "format/index_format.h"
#include "order/fraction_keys.h"

namespace blendindex {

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
    // Continues the stream after the draws counted in drawn_so_far, as plain_scan_selection's
    // constructor of the same form does.
    tournament_selection(std::span<const std::uint64_t> dataset_sizes,
                         std::span<const std::uint64_t> drawn_so_far);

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

}  // namespace blendindex
