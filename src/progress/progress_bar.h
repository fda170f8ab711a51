// The progress bar of one loop: opened before it, stepped at the top of every iteration and
// closed when the loop is left.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "progress/progress_registry.h"
#include "progress/wall_clock.h"

namespace blendindex {

// Least time between two updates of one bar: 1/24 second to the nearest nanosecond.
inline constexpr std::int64_t redraw_interval_ns = 41'666'667;

// The handle of one open bar. It belongs to the thread of its loop and is never shared.
class progress_bar final {
  public:
    progress_bar(progress_registry& registry, std::size_t number, std::uint64_t total)
        : end(total), bar_number(number), registry(&registry) {}
    progress_bar(const progress_bar&) = delete;
    progress_bar& operator=(const progress_bar&) = delete;

    std::uint64_t position = 0;  // next step number to hand out
    std::uint64_t end;           // end of the range, exclusive
    std::size_t bar_number;      // key of the bar's state in the registry
    std::uint64_t pending = 0;   // steps handed out since the latest update
    wall_time next_redraw;       // the epoch at first, so that the first step always updates

    // Reading the clock costs more than a whole step of a fast loop, so it is read only every
    // steps_between_checks steps, a number adapted to the measured step rate (see
    // progress_check_clock). Both start at 1: the first step always reads the clock.
    std::uint64_t steps_between_checks = 1;
    std::uint64_t steps_until_check = 1;
    std::optional<wall_time> last_check;

    progress_registry* registry;
};

// Registers a bar of total steps and draws all open bars; a drawing error is reported, and the
// handle is returned all the same.
progress_bar progress_open(std::uint64_t total,
                           progress_registry& registry = process_progress_registry());

// Reads the clock and, once next_redraw has come, updates the bar by its pending steps and
// redraws all bars. Then sets how many steps pass before the next reading.
void progress_check_clock(progress_bar& bar);

// The next step number, or nullopt once the range is used up. Between clock readings a step is a
// countdown and a comparison: no lock, no allocation, no call.
inline std::optional<std::uint64_t> progress_next(progress_bar& bar) {
    if (--bar.steps_until_check == 0) [[unlikely]] {
        progress_check_clock(bar);
    }
    if (bar.position == bar.end) return std::nullopt;
    ++bar.pending;
    return bar.position++;
}

// Hands out at once the steps that the next calls of progress_next would hand out without reading
// the clock, and returns how many: a loop that has just been given a step by progress_next may take
// that many more before it calls progress_next again, with the same readings at the same steps.
// The counters then live in registers for the run instead of in the bar.
inline std::uint64_t progress_take_unchecked(progress_bar& bar) {
    const std::uint64_t steps = std::min(bar.steps_until_check - 1, bar.end - bar.position);
    bar.steps_until_check -= steps;
    bar.position += steps;
    bar.pending += steps;
    return steps;
}

// Returns steps that progress_take_unchecked handed out and the loop did not take, as if they had
// never been handed out.
inline void progress_give_back(progress_bar& bar, std::uint64_t steps) {
    bar.steps_until_check += steps;
    bar.position -= steps;
    bar.pending -= steps;
}

// Removes the bar, adds its pending steps, writes its final line and a line feed where the bar
// stands, and redraws the bars still open. Errors are reported. The handle is dead afterwards.
void progress_close(progress_bar& bar);

}  // namespace blendindex
