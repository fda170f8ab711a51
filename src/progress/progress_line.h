// The text of a progress line, as a pure function of a bar's state, the time and the width: the
// clock readings and their differences, the smoothed rate, the clock text and the one conversion
// from a double to an integer that the line uses. Nothing here reads a clock, asks the terminal or
// writes.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/diagnostics.h"
#include "base/io_status.h"

namespace blendindex {

// Whole seconds and nanoseconds (0 to 999,999,999) since 1970-01-01 00:00:00 UTC. The default
// value is that epoch. Compared seconds first, then nanoseconds.
struct wall_time final {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;

    friend constexpr auto operator<=>(const wall_time&, const wall_time&) = default;
};

// later - earlier in seconds: the nanoseconds divided by 1e9 plus the whole seconds. nullopt when
// later reads earlier than earlier, since a difference is never negative.
std::optional<double> seconds_between(wall_time earlier, wall_time later) noexcept;

// time + nanoseconds, for a non-negative number of nanoseconds.
wall_time add_nanoseconds(wall_time time, std::int64_t nanoseconds) noexcept;

// Cuts the fraction off towards zero; NaN and negative values give 0, values at or beyond 2^64
// give 2^64 - 1. A plain cast of those values would be undefined behaviour.
constexpr std::uint64_t saturating_to_uint64(double value) noexcept {
    if (!(value > 0.0)) return 0;
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// MM:SS below an hour, HH:MM:SS from an hour on (as many hour digits as needed), each field at
// least two digits: 0 -> "00:00", 3599 -> "59:59", 3600 -> "01:00:00", 360000 -> "100:00:00".
std::string format_clock(std::uint64_t seconds);

// Weight of the newest interval's rate in the smoothed rate.
inline constexpr double rate_smoothing = 0.3;

// What the display knows about one open bar.
struct progress_state final {
    std::uint64_t total = 0;    // steps of the bar
    std::uint64_t counted = 0;  // steps added by updates so far
    wall_time start_time;
    std::optional<wall_time> last_update;  // unset until the first update
    std::optional<double> rate;            // steps per second, from the second update on
};

// Adds steps to state.counted and renews the smoothed rate from the interval since the last
// update. The first update only sets last_update. An update whose clock reads earlier than the
// last one has no interval and leaves the rate as it was.
void update_progress(progress_state& state, wall_time now, std::uint64_t steps) noexcept;

// A fault of the progress display is a failure without a step message, whose cause is reported
// on standard error as it is ("Broken pipe (os error 32)", "failed to write whole buffer"); it is
// never fatal to the run. This one is the clock reading earlier than a bar's start while its line
// was formed.
failure clock_before_start();

// Appends the line of state as of now, laid out for columns, to out:
// "PPP%|GAUGE| COUNTED/TOTAL [ELAPSED<REMAINING, RATEit/s]". The gauge takes what the other parts
// leave of the width, possibly nothing; the line is never cut. Fails, appending nothing, when now
// reads earlier than the bar's start.
std::optional<failure> format_progress_line(const progress_state& state, wall_time now,
                                            std::uint64_t columns, std::string& out);

}  // namespace blendindex
