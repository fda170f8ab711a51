#include "progress/progress_state.h"

namespace blendindex {

void update_progress(progress_state& state, wall_time now, std::uint64_t steps) noexcept {
    if (state.last_update) {
        if (const std::optional<double> seconds = seconds_between(*state.last_update, now)) {
            // 0 seconds give an infinite rate with steps and NaN without; both are shown as such.
            const double interval_rate = static_cast<double>(steps) / *seconds;
            state.rate = state.rate
                             ? rate_smoothing * interval_rate + (1.0 - rate_smoothing) * *state.rate
                             : interval_rate;
        }
    }
    state.last_update = now;
    state.counted += steps;
}

}  // namespace blendindex
