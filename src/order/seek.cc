#include "order/seek.h"

#include <algorithm>
#include <bit>

#include "order/selection.h"

namespace blendindex {
namespace {

// The number of keys of every dataset with a fraction below bound. At most the total, so the
// sum cannot overflow.
std::uint64_t keys_below_in_all(std::span<const std::uint64_t> dataset_sizes, double bound) {
    std::uint64_t below = 0;
    for (const std::uint64_t size : dataset_sizes) below += keys_below(bound, size);
    return below;
}

double from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

}  // namespace

std::vector<std::uint64_t> counts_before(std::span<const std::uint64_t> dataset_sizes,
                                         std::uint64_t position) {
    std::vector<std::uint64_t> counts(dataset_sizes.size(), 0);
    std::uint64_t total = 0;
    bool keys_grow = true;
    for (const std::uint64_t size : dataset_sizes) {
        total += size;
        keys_grow = keys_grow && size <= calendar_selection::largest_size;
    }
    if (position == 0) return counts;
    if (position >= total) {
        std::copy(dataset_sizes.begin(), dataset_sizes.end(), counts.begin());
        return counts;
    }
    if (!keys_grow) {
        tournament_selection tree(dataset_sizes);
        for (std::uint64_t drawn = 0; drawn < position; ++drawn) (void)tree.draw();
        const std::span<const std::uint64_t> drawn = tree.number_sampled();
        std::copy(drawn.begin(), drawn.end(), counts.begin());
        return counts;
    }

    // Bounds as bits, which order as the non-negative doubles do: below(low) <= position <
    // below(high). 0.0 has no key below it, and every key is below 1.0.
    std::uint64_t low = 0;
    std::uint64_t high = std::bit_cast<std::uint64_t>(1.0);
    // A dataset has between t x size and t x size + 1 keys below t, so below(t) lies within the
    // dataset count of t x total; a guess with that margin, and a little for rounding, usually
    // holds, and is checked before it is used.
    const double datasets = static_cast<double>(dataset_sizes.size());
    const double total_double = static_cast<double>(total);
    const double position_double = static_cast<double>(position);
    const double low_guess = (position_double - datasets - 2.0) / total_double * (1.0 - 0x1p-40);
    if (low_guess > 0.0 && keys_below_in_all(dataset_sizes, low_guess) <= position) {
        low = std::bit_cast<std::uint64_t>(low_guess);
    }
    const double high_guess = (position_double + 2.0) / total_double * (1.0 + 0x1p-40);
    if (high_guess < 1.0 && std::bit_cast<std::uint64_t>(high_guess) > low &&
        keys_below_in_all(dataset_sizes, high_guess) > position) {
        high = std::bit_cast<std::uint64_t>(high_guess);
    }
    while (high - low > 1) {
        const std::uint64_t middle = low + (high - low) / 2;
        if (keys_below_in_all(dataset_sizes, from_bits(middle)) <= position) {
            low = middle;
        } else {
            high = middle;
        }
    }

    // The key at position has the fraction low: fewer than position keys lie below it, more than
    // position at or below it. The keys equal to it, one per dataset at most, go in dataset order.
    const double fraction = from_bits(low);
    const double just_above = from_bits(high);
    std::uint64_t ties_taken = position;
    for (std::size_t d = 0; d < dataset_sizes.size(); ++d) {
        counts[d] = keys_below(fraction, dataset_sizes[d]);
        ties_taken -= counts[d];
    }
    for (std::size_t d = 0; d < dataset_sizes.size() && ties_taken > 0; ++d) {
        if (keys_below(just_above, dataset_sizes[d]) > counts[d]) {
            ++counts[d];
            --ties_taken;
        }
    }
    return counts;
}

}  // namespace blendindex
