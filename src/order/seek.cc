#include "order/seek.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

#include "order/key_counts.h"
#include "order/selection.h"

namespace blendindex {
namespace {

// How many passes over every size may narrow the bounds before the steps over the open datasets
// take over; each more than halves the keys between the bounds, or ends the narrowing.
constexpr int max_narrowing_passes = 6;

// The datasets with keys between the bisection's bounds, as columns that a kernel counts: their
// numbers, sizes and keys below the upper bound, and room for their keys below the middle being
// tried.
// The columns live in a seek_memory.
struct open_datasets final {
    std::vector<std::size_t>& datasets;
    std::vector<std::uint64_t>& sizes;
    std::vector<std::uint64_t>& below_high;
    std::vector<std::uint64_t>& below_middle;

    explicit open_datasets(seek_memory& memory)
        : datasets(memory.open_datasets),
          sizes(memory.open_sizes),
          below_high(memory.open_below_high),
          below_middle(memory.open_below_middle) {
        datasets.clear();
        sizes.clear();
        below_high.clear();
        below_middle.clear();
    }
    void reserve(std::size_t n) {
        datasets.reserve(n);
        sizes.reserve(n);
        below_high.reserve(n);
    }
    void push(std::size_t dataset, std::uint64_t size, std::uint64_t below) {
        datasets.push_back(dataset);
        sizes.push_back(size);
        below_high.push_back(below);
    }
    // Whether each open dataset has exactly one key between the bounds; makes room for a step.
    bool one_key_each(std::span<const std::uint64_t> counts) {
        below_middle.resize(datasets.size());
        for (std::size_t i = 0; i < datasets.size(); ++i) {
            if (below_high[i] - counts[datasets[i]] != 1) return false;
        }
        return true;
    }
    // Takes a step's outcome in (held: the middle became the lower bound, whose counts go into
    // counts; otherwise the upper one), closes the datasets with no key left between the bounds
    // (adding their counts to closed), and returns one_key_each.
    bool take_in(bool held, std::span<std::uint64_t> counts, std::uint64_t& closed) {
        std::size_t kept = 0;
        bool one_each = true;
        for (std::size_t i = 0; i < datasets.size(); ++i) {
            const std::size_t d = datasets[i];
            std::uint64_t upper = below_high[i];
            (held ? counts[d] : upper) = below_middle[i];
            if (upper == counts[d]) {
                closed += counts[d];
                continue;
            }
            one_each = one_each && upper - counts[d] == 1;
            datasets[kept] = d;
            sizes[kept] = sizes[i];
            below_high[kept] = upper;
            ++kept;
        }
        datasets.resize(kept);
        sizes.resize(kept);
        below_high.resize(kept);
        below_middle.resize(kept);
        return one_each;
    }
};

double from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// Denominators up to this are tried by simplest_fraction_between.
constexpr std::uint64_t most_shared_denominator = 64;

// The double nearest to k / q for the smallest q up to most_shared_denominator that has such a
// double in [low, high), where 0 <= low < high <= 1; none where no q has one.
std::optional<double> simplest_fraction_between(double low, double high) {
    for (std::uint64_t q = 1; q <= most_shared_denominator; ++q) {
        const double q_double = small_to_double(q);
        // The product may round either way: from one below it, the first k whose quotient
        // reaches low.
        std::uint64_t k = static_cast<std::uint64_t>(low * q_double);
        if (k > 0) --k;
        while (k <= q && small_to_double(k) / q_double < low) ++k;
        if (k > q) continue;
        const double fraction = small_to_double(k) / q_double;
        if (fraction < high) return fraction;
    }
    return std::nullopt;
}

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
                                         std::uint64_t position, kernel_choice kernel) {
    seek_memory memory;
    seek_counts(memory, dataset_sizes, position, kernel);
    return std::move(memory.counts);
}

void seek_counts(seek_memory& memory, std::span<const std::uint64_t> dataset_sizes,
                 std::uint64_t position, kernel_choice kernel) {
    std::vector<std::uint64_t>& counts = memory.counts;
    counts.assign(dataset_sizes.size(), 0);
    std::uint64_t total = 0;
    bool keys_grow = true;
    for (const std::uint64_t size : dataset_sizes) {
        total += size;
        keys_grow = keys_grow && size <= calendar_selection::largest_size;
    }
    if (position == 0) return;
    if (position >= total) {
        std::copy(dataset_sizes.begin(), dataset_sizes.end(), counts.begin());
        return;
    }
    if (!keys_grow) {
        counts = counts_before_large(dataset_sizes, position);
        return;
    }

    const auto below_sum = [&](double bound) {
        return keys_below_each(dataset_sizes, bound, {}, kernel);
    };
    // Bounds as bits, which order as the non-negative doubles do: below(low) <= position <
    // below(high), with their sums. 0.0 has no key below it, and every key is below 1.0.
    std::uint64_t low = 0;
    std::uint64_t high = std::bit_cast<std::uint64_t>(1.0);
    std::uint64_t below_low_sum = 0;
    std::uint64_t below_high_sum = total;
    // Any bound tried narrows one side: below(t) grows with t.
    const auto try_bound = [&](double bound) {
        if (!(bound > from_bits(low) && bound < from_bits(high))) return;
        const std::uint64_t below = below_sum(bound);
        if (below <= position) {
            low = std::bit_cast<std::uint64_t>(bound);
            below_low_sum = below;
        } else {
            high = std::bit_cast<std::uint64_t>(bound);
            below_high_sum = below;
        }
    };
    // A dataset has between t x size and t x size + 1 keys below t, so below(t) lies within the
    // dataset count of t x total; a guess with that margin, and a little for rounding, usually
    // holds.
    const double datasets = static_cast<double>(dataset_sizes.size());
    const double total_double = static_cast<double>(total);
    const double position_double = static_cast<double>(position);
    try_bound((position_double - datasets - 2.0) / total_double * (1.0 - 0x1p-40));
    try_bound((position_double + 2.0) / total_double * (1.0 + 0x1p-40));
    // Between those bounds below(t) runs close to the line through them: what the datasets'
    // counts exceed t x size by changes smoothly there, but for parts that look like chance and
    // add up to a few times the square root of the dataset count. Bounds that close around the
    // line's crossing of position leave few datasets with keys between them, fewer than the
    // difference of the sums (each such dataset adds a key to it); where sizes share keys (all
    // the even sizes have 1/2) the line misses by their number, and a bound that misses narrows
    // the other side instead, with a wider margin the next time. The passes are cheap beside the
    // steps below while they halve the difference, and stop when they no longer do.
    //
    // Where they stall, the likely cause is one value that many sizes share as a key: k / q for a
    // small q, a key of every size that q divides (the same double for all of them, as the
    // division rounds k m / (q m) as it rounds k / q), whose jump bends the line. The simplest such
    // value between the bounds, and the double after it, are tried as bounds once: the jump then
    // lies at a bound or outside them, and the line through them holds again.
    double margin = (4.0 * std::sqrt(datasets) + 2.0) / total_double;
    const std::uint64_t few_open = dataset_sizes.size() / 16 + 64;
    bool shared_key_tried = false;
    for (int pass = 0; pass < max_narrowing_passes && below_high_sum - below_low_sum > few_open;
         ++pass) {
        const std::uint64_t difference = below_high_sum - below_low_sum;
        const double crossing = from_bits(low) + static_cast<double>(position - below_low_sum) /
                                                     static_cast<double>(difference) *
                                                     (from_bits(high) - from_bits(low));
        const std::uint64_t low_before = low;
        const std::uint64_t high_before = high;
        try_bound((crossing - margin) * (1.0 - 0x1p-40));
        try_bound((crossing + margin) * (1.0 + 0x1p-40));
        if (below_high_sum - below_low_sum > difference / 2) {
            if (shared_key_tried) break;
            shared_key_tried = true;
            const std::optional<double> shared =
                simplest_fraction_between(from_bits(low), from_bits(high));
            if (!shared) break;
            try_bound(*shared);
            try_bound(std::nextafter(*shared, 2.0));
            continue;
        }
        if (low == low_before || high == high_before) margin *= 4.0;
    }

    // Each dataset's keys below low go into counts, and those with a key in [low, high) are
    // open: only they can change the sum inside the bounds.
    (void)keys_below_each(dataset_sizes, from_bits(low), counts, kernel);
    open_datasets open(memory);
    open.reserve(std::min<std::uint64_t>(below_high_sum - below_low_sum, dataset_sizes.size()));
    std::uint64_t below_low_closed = 0;  // of the datasets not open, whose counts stay
    {
        constexpr std::size_t block = 2048;
        std::uint64_t below_high[block];
        for (std::size_t from = 0; from < dataset_sizes.size(); from += block) {
            const std::size_t n = std::min(block, dataset_sizes.size() - from);
            (void)keys_below_each(dataset_sizes.subspan(from, n), from_bits(high),
                                  std::span<std::uint64_t>(below_high, n), kernel);
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t d = from + i;
                if (below_high[i] != counts[d]) {
                    open.push(d, dataset_sizes[d], below_high[i]);
                } else {
                    below_low_closed += counts[d];
                }
            }
        }
    }

    // Each halving leaves about half of the keys in the bounds: each step counts the open
    // datasets' keys below its middle in one pass (in the kernel's vectors), takes the outcome
    // into their counts or upper counts, and closes those with no key left in between. Once every
    // open dataset has exactly one key there (the bounds hold ties, say, where many sizes share a
    // key), the records before position are those below low and the first of these keys in the
    // scan's order, (fraction, dataset): a selection among them ends the search.
    bool one_key_each = open.one_key_each(counts);
    while (!one_key_each && high - low > 1) {
        const std::uint64_t middle = low + (high - low) / 2;
        const std::uint64_t below =
            keys_below_each(open.sizes, from_bits(middle), open.below_middle, kernel) +
            below_low_closed;
        const bool holds = below <= position;
        (holds ? low : high) = middle;
        one_key_each = open.take_in(holds, counts, below_low_closed);
    }

    // The open datasets' keys in [low, high), taken in the scan's order up to position.
    std::uint64_t taken = position;
    for (const std::uint64_t count : counts) taken -= count;
    if (taken > 0) {
        std::vector<std::pair<double, std::size_t>> keys(open.datasets.size());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            keys[i] = {fraction_of(counts[open.datasets[i]], open.sizes[i]), i};
        }
        const auto first_not_taken = keys.begin() + static_cast<std::ptrdiff_t>(taken);
        std::nth_element(keys.begin(), first_not_taken, keys.end());
        for (auto key = keys.begin(); key != first_not_taken; ++key) {
            ++counts[open.datasets[key->second]];
        }
    }
}

}  // namespace blendindex
