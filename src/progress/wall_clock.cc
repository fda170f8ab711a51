/*
 * Reads the real-time clock and does arithmetic on its readings, borrowing or carrying whole
 * seconds to keep nanoseconds below one second.
 */
#include "progress/wall_clock.h"

#include <time.h>

namespace blendindex {
namespace {
constexpr std::int64_t nanoseconds_per_second = 1'000'000'000;
}

wall_time read_real_clock() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return {static_cast<std::int64_t>(now.tv_sec), static_cast<std::int64_t>(now.tv_nsec)};
}

std::optional<double> seconds_between(wall_time earlier, wall_time later) noexcept {
    if (later < earlier) return std::nullopt;
    std::int64_t seconds = later.seconds - earlier.seconds;
    std::int64_t nanoseconds = later.nanoseconds - earlier.nanoseconds;
    // From 1 s 900,000,000 ns to 3 s 100,000,000 ns the differences are 2 and -800,000,000; the
    // borrow makes them 1 and 200,000,000, giving 1.2.
    if (nanoseconds < 0) {
        nanoseconds += nanoseconds_per_second;
        --seconds;
    }
    return static_cast<double>(nanoseconds) / 1e9 + static_cast<double>(seconds);
}

wall_time add_nanoseconds(wall_time time, std::int64_t nanoseconds) noexcept {
    std::int64_t total = time.nanoseconds + nanoseconds;
    // 900,000,000 + 300,000,000 carries 1 second and leaves 200,000,000.
    time.seconds += total / nanoseconds_per_second;
    time.nanoseconds = total % nanoseconds_per_second;
    return time;
}

}  // namespace blendindex
