// The keys of the blended order and the arithmetic that every strategy shares: a dataset's k-th
// draw happens at the fraction fraction_of(k, size), and counting the keys below a bound exactly,
// with the very doubles a scan would compare, is what the calendar, the ranks and the seek build
// on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace blendindex {

// The fraction is recomputed from the counter at every draw, never accumulated. A size of 0 gives
// positive infinity, which no other fraction reaches.
inline double fraction_of(std::uint64_t drawn, std::uint64_t size) {
    return static_cast<double>(drawn) / static_cast<double>(size);
}

// Sizes above this can give keys fraction_of(k, size) that do not grow with k, or a last key that
// rounds to 1.0 (see calendar_selection).
inline constexpr std::uint64_t largest_keyed_size = std::uint64_t{1} << 52;

// The number of draws k < size whose key fraction_of(k, size) is below bound, computed as the
// calendar does, without a division in most cases, and exactly: the very doubles a scan would
// compare decide. Needs size <= largest_keyed_size.
std::uint64_t keys_below(double bound, std::uint64_t size);

// An empty dataset starts where a finished one can never get, so it never wins a draw.
inline double starting_fraction(std::uint64_t size) {
    return size == 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

// The fraction after drawn draws, which for an empty dataset stays where it started (0 / 0 would
// be not-a-number).
inline double current_fraction(std::uint64_t drawn, std::uint64_t size) {
    return size == 0 ? starting_fraction(size) : fraction_of(drawn, size);
}

// A dataset's draws so far, where no counts at all mean none.
inline std::uint64_t drawn_before(std::span<const std::uint64_t> drawn_so_far,
                                  std::size_t dataset) {
    return drawn_so_far.empty() ? 0 : drawn_so_far[dataset];
}

// Exact for the counts, sizes and bucket numbers of a calendar, which are below 2^53, and a single
// instruction, where the conversion of an unsigned 64-bit integer takes several.
[[gnu::always_inline]] inline double small_to_double(std::uint64_t n) {
    return static_cast<double>(static_cast<std::int64_t>(n));
}

// Whether the exact product behind estimate, a product of two doubles rounded once, lies strictly
// between the same two integers as estimate does, floor_estimate and floor_estimate + 1, and so far
// from both that no quotient a calendar compares with it can round across them. Each rounding
// moves a value by a relative 2^-53 at most, and the margin is 2^-48 of the value, with room to
// spare for the margin's own rounding.
[[gnu::always_inline]] inline bool clear_of_integers(double estimate, double floor_estimate) {
    const double margin = (estimate + 1.0) * 0x1p-48;
    // Both tests, and one branch on them at the caller.
    return (estimate - floor_estimate > margin) & (floor_estimate + 1.0 - estimate > margin);
}

// The first k in [from + 1, size] with k = size or k / size >= bound, given that from / size <
// bound; next is set to k / size when k < size, and to 0.0 or 1.0 otherwise.
//
// With f = floor(bound x size) clear of integers, f / size < bound and (f + 1) / size > bound by
// more than the rounding of either quotient, so fraction_of(f, size) < bound <= fraction_of(f + 1,
// size), and the end is f + 1 (which is after from, whose key is below bound).
[[gnu::always_inline]] inline std::uint64_t end_of_keys_below(double bound, std::uint64_t from,
                                                              std::uint64_t size, double& next) {
    const double size_double = small_to_double(size);
    const double estimate = bound * size_double;  // bound <= 1, so at most size
    const std::uint64_t below = static_cast<std::uint64_t>(static_cast<std::int64_t>(estimate));
    // Where end is size, next is 1.0 rather than left alone: a division every time costs less
    // than a branch on it, and a caller reads next only below the size.
    if (clear_of_integers(estimate, small_to_double(below))) [[likely]] {
        const std::uint64_t end = std::min(below + 1, size);
        next = small_to_double(end) / size_double;
        return end;
    }
    next = 0.0;
    std::uint64_t end = below;
    if (small_to_double(end) < estimate) ++end;
    end = std::clamp(end, from + 1, size);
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

}  // namespace blendindex
