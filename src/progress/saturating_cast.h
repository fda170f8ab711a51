// The one conversion from a 64-bit float to an unsigned integer that the display uses.
#pragma once

#include <cstdint>
#include <limits>

namespace blendindex {

// Cuts the fraction off towards zero; NaN and negative values give 0, values at or beyond 2^64
// give 2^64 - 1. A plain cast of those values would be undefined behaviour.
constexpr std::uint64_t saturating_to_uint64(double value) noexcept {
    if (!(value > 0.0)) return 0;
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

}  // namespace blendindex
