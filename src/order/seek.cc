#include "order/seek.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

#include "order/selection.h"

namespace blendindex {
namespace {

// The number of keys of every dataset with a fraction below bound. At most the total, so the sum
// cannot overflow.
std::uint64_t keys_below_in_all(std::span<const std::uint64_t> dataset_sizes, double bound) {
    std::uint64_t below = 0;
    for (const std::uint64_t size : dataset_sizes) below += keys_below(bound, size);
    return below;
}

// The same, each dataset's number into below.
std::uint64_t keys_below_each(std::span<const std::uint64_t> dataset_sizes, double bound,
                              std::span<std::uint64_t> below) {
    std::uint64_t sum = 0;
    for (std::size_t d = 0; d < dataset_sizes.size(); ++d) {
        below[d] = keys_below(bound, dataset_sizes[d]);
        sum += below[d];
    }
    return sum;
}

// A dataset with keys between the bisection's bounds: its size, its keys below the upper bound,
// and below the middle being tried.
struct open_dataset final {
    std::size_t dataset;
    std::uint64_t size;
    std::uint64_t below_high;
    std::uint64_t below_middle;
};

double from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// The last value of [low, high) for which holds is true, where it is true at low, false at high,
// and changes once between them: a bisection.
template <typename Holds>
std::uint64_t last_that_holds(std::uint64_t low, std::uint64_t high, Holds&& holds) {
    while (high - low > 1) {
        const std::uint64_t middle = low + (high - low) / 2;
        if (holds(middle)) {
            low = middle;
        } else {
            high = middle;
        }
    }
    return low;
}

// The number of draws n >= 0 whose fraction fraction_of(n, size) is below bound, for a bound of at
// most 1 + 2^-52 and any size: the scan's fractions of a dataset never decrease with n (both
// conversions to double and the division round monotonically), so that is the first n whose
// fraction is at least bound. Above 2^52 several n can share a fraction, and the draws after the
// last sample (n = size gives 1.0) count too: a scan can draw them where a key rounds to 1.0.
// The first n lies within a relative 2^-50 of bound x size, plus a few; a window of twice that
// around the estimate is checked and bisected, and widened to [0, 2 size + 2] (where the fraction
// is about 2) should the check fail. About 15 divisions.
std::uint64_t draws_below(double bound, std::uint64_t size) {
    if (size == 0 || !(bound > 0.0)) return 0;  // an empty dataset stays at infinity
    if (size <= largest_keyed_size && bound <= 1.0) return keys_below(bound, size);
    const auto below = [&](std::uint64_t n) { return fraction_of(n, size) < bound; };
    constexpr double most = 0x1p64;
    const double last_double = std::min(2.0 * static_cast<double>(size) + 2.0, most);
    const std::uint64_t last = last_double >= most ? ~std::uint64_t{0} : 2 * size + 2;
    const double estimate = bound * static_cast<double>(size);
    const double reach = estimate * 0x1p-49 + 4.0;
    const auto draw_at = [&](double n) {
        return !(n > 0.0) ? 0 : n >= last_double ? last : static_cast<std::uint64_t>(n);
    };
    std::uint64_t low = draw_at(estimate - reach);
    std::uint64_t high = draw_at(estimate + reach);
    // low: a draw below the bound, or 0; high: a draw at or above it (where every draw of 64 bits
    // is below the bound, the last of them stands for the end).
    if (low > 0 && (low >= high || !below(low))) low = 0;
    if (below(high)) high = last;
    return last_that_holds(low, high, below) + 1;
}

// The same over every dataset. For bounds up to 1.0, the only ones the bisection below evaluates,
// at most the sum of the sizes (fraction_of(size, size) is 1.0), so the sum cannot overflow.
std::uint64_t draws_below_in_all(std::span<const std::uint64_t> dataset_sizes, double bound) {
    std::uint64_t below = 0;
    for (const std::uint64_t size : dataset_sizes) below += draws_below(bound, size);
    return below;
}

// counts_before for sizes of which some are above 2^52. The order is the merge of the datasets'
// fractions fraction_of(n, size) for n = 0, 1, 2, ..., which never decrease, taken by (fraction,
// dataset): the records before position are, of each dataset, its draws below the fraction f of
// the position-th record, and of the draws whose fraction is f, as many as position leaves, the
// lower datasets' first and each dataset's in order. f is found by bisection on the bits of a
// double, as for smaller sizes, between 0.0 and 1 + 2^-52, below which every dataset has more than
// its size. O(datasets x 64 x 15) divisions, whatever the position.
std::vector<std::uint64_t> counts_before_large(std::span<const std::uint64_t> dataset_sizes,
                                               std::uint64_t position) {
    const std::uint64_t low =
        last_that_holds(0, std::bit_cast<std::uint64_t>(1.0) + 1, [&](std::uint64_t bits) {
            return draws_below_in_all(dataset_sizes, from_bits(bits)) <= position;
        });
    const std::uint64_t high = low + 1;
    std::vector<std::uint64_t> counts(dataset_sizes.size(), 0);
    std::uint64_t left = position;
    for (std::size_t d = 0; d < dataset_sizes.size(); ++d) {
        counts[d] = draws_below(from_bits(low), dataset_sizes[d]);
        left -= counts[d];
    }
    for (std::size_t d = 0; d < dataset_sizes.size() && left > 0; ++d) {
        const std::uint64_t tied = draws_below(from_bits(high), dataset_sizes[d]) - counts[d];
        const std::uint64_t taken = std::min(tied, left);
        counts[d] += taken;
        left -= taken;
    }
    return counts;
}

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
    if (!keys_grow) return counts_before_large(dataset_sizes, position);

    // Bounds as bits, which order as the non-negative doubles do: below(low) <= position <
    // below(high). 0.0 has no key below it, and every key is below 1.0. counts holds each
    // dataset's keys below low throughout.
    std::uint64_t low = 0;
    std::uint64_t high = std::bit_cast<std::uint64_t>(1.0);
    // A dataset has between t x size and t x size + 1 keys below t, so below(t) lies within the
    // dataset count of t x total; a guess with that margin, and a little for rounding, usually
    // holds, and is checked before it is used.
    const double datasets = static_cast<double>(dataset_sizes.size());
    const double total_double = static_cast<double>(total);
    const double position_double = static_cast<double>(position);
    std::uint64_t below_low_sum = 0;
    std::uint64_t below_high_sum = total;
    const double low_guess = (position_double - datasets - 2.0) / total_double * (1.0 - 0x1p-40);
    if (low_guess > 0.0) {
        const std::uint64_t below = keys_below_in_all(dataset_sizes, low_guess);
        if (below <= position) {
            low = std::bit_cast<std::uint64_t>(low_guess);
            below_low_sum = below;
        }
    }
    const double high_guess = (position_double + 2.0) / total_double * (1.0 + 0x1p-40);
    if (high_guess < 1.0 && std::bit_cast<std::uint64_t>(high_guess) > low) {
        const std::uint64_t below = keys_below_in_all(dataset_sizes, high_guess);
        if (below > position) {
            high = std::bit_cast<std::uint64_t>(high_guess);
            below_high_sum = below;
        }
    }
    // Between those bounds below(t) runs close to the line through them: what the datasets'
    // counts exceed t x size by changes smoothly there, but for parts that look like chance and
    // add up to a few times the square root of the dataset count. Bounds that close around the
    // line's crossing of position, tried first, leave the bisection below only a few datasets
    // with keys between them; the datasets' counts at the bounds are kept.
    const double crossing =
        from_bits(low) + static_cast<double>(position - below_low_sum) /
                             static_cast<double>(below_high_sum - below_low_sum) *
                             (from_bits(high) - from_bits(low));
    const double margin = (4.0 * std::sqrt(datasets) + 2.0) / total_double;
    const double narrow_low = (crossing - margin) * (1.0 - 0x1p-40);
    const double narrow_high = (crossing + margin) * (1.0 + 0x1p-40);
    if (!(narrow_low > from_bits(low) &&
          keys_below_each(dataset_sizes, narrow_low, counts) <= position)) {
        (void)keys_below_each(dataset_sizes, from_bits(low), counts);
    } else {
        low = std::bit_cast<std::uint64_t>(narrow_low);
    }
    std::vector<std::uint64_t> below_high(dataset_sizes.size());
    if (!(narrow_high < from_bits(high) && std::bit_cast<std::uint64_t>(narrow_high) > low &&
          keys_below_each(dataset_sizes, narrow_high, below_high) > position)) {
        (void)keys_below_each(dataset_sizes, from_bits(high), below_high);
    } else {
        high = std::bit_cast<std::uint64_t>(narrow_high);
    }

    // Only the datasets with a key in [low, high) can change the sum inside it, and each halving
    // leaves about half of the keys in it: each step goes over the open datasets alone, and in
    // the same pass takes the last step's outcome into their counts and closes those with no key
    // left in between. Once every open dataset has exactly one key there (the bounds hold ties,
    // say, where many sizes share a key), the records before position are those below low and
    // the first of these keys in the scan's order, (fraction, dataset): a selection among them
    // ends the search.
    std::vector<open_dataset> open;
    std::uint64_t below_low_closed = 0;  // of the datasets not open, whose counts stay
    for (std::size_t d = 0; d < dataset_sizes.size(); ++d) {
        if (below_high[d] != counts[d]) {
            open.push_back({d, dataset_sizes[d], below_high[d], 0});
        } else {
            below_low_closed += counts[d];
        }
    }
    below_high = {};
    std::optional<bool> last_held;  // the outcome of the last step, not yet taken in
    // Takes the last step's outcome into o: false when o is closed by it.
    const auto take_in = [&](open_dataset& o) {
        if (!last_held) return true;
        if (*last_held) {
            counts[o.dataset] = o.below_middle;
        } else {
            o.below_high = o.below_middle;
        }
        if (o.below_high != counts[o.dataset]) return true;
        below_low_closed += counts[o.dataset];
        return false;
    };
    for (;;) {
        // Bounds one double apart hold only keys equal to low, one a dataset.
        const bool halves = high - low > 1;
        const double bound = from_bits(low + (high - low) / 2);
        std::uint64_t below = 0;
        std::size_t kept = 0;
        bool one_key_each = true;
        for (open_dataset& o : open) {
            if (!take_in(o)) continue;
            one_key_each = one_key_each && o.below_high - counts[o.dataset] == 1;
            if (halves) {
                o.below_middle = keys_below(bound, o.size);
                below += o.below_middle;
            }
            open[kept++] = o;
        }
        open.resize(kept);
        last_held.reset();
        if (one_key_each || !halves) break;
        below += below_low_closed;
        last_held = below <= position;
        (*last_held ? low : high) = std::bit_cast<std::uint64_t>(bound);
    }

    // The open datasets' keys in [low, high), taken in the scan's order up to position.
    std::uint64_t taken = position;
    for (const std::uint64_t count : counts) taken -= count;
    if (taken > 0) {
        std::vector<std::pair<double, std::size_t>> keys(open.size());
        for (std::size_t i = 0; i < open.size(); ++i) {
            keys[i] = {fraction_of(counts[open[i].dataset], open[i].size), i};
        }
        const auto first_not_taken = keys.begin() + static_cast<std::ptrdiff_t>(taken);
        std::nth_element(keys.begin(), first_not_taken, keys.end());
        for (auto key = keys.begin(); key != first_not_taken; ++key) {
            ++counts[open[key->second].dataset];
        }
    }
    return counts;
}

}  // namespace blendindex
