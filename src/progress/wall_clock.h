// Readings of the real-time clock and the differences between them.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>

namespace blendindex {

// Whole seconds and nanoseconds (0 to 999,999,999) since 1970-01-01 00:00:00 UTC. The default
// value is that epoch. Compared seconds first, then nanoseconds.
struct wall_time final {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;

    friend constexpr auto operator<=>(const wall_time&, const wall_time&) = default;
};

// CLOCK_REALTIME, to the nanosecond.
wall_time read_real_clock() noexcept;

// later - earlier in seconds: the nanoseconds divided by 1e9 plus the whole seconds. nullopt when
// later reads earlier than earlier, since a difference is never negative.
std::optional<double> seconds_between(wall_time earlier, wall_time later) noexcept;

// time + nanoseconds, for a non-negative number of nanoseconds.
wall_time add_nanoseconds(wall_time time, std::int64_t nanoseconds) noexcept;

}  // namespace blendindex
