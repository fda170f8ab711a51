// What the display knows about one open bar, and how an update renews it.
#pragma once

#include <cstdint>
#include <optional>

#include "progress/wall_clock.h"

namespace blendindex {

// Weight of the newest interval's rate in the smoothed rate.
inline constexpr double rate_smoothing = 0.3;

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

}  // namespace blendindex
