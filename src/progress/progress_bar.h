// The progress bar of one loop: opened before it, stepped at the top of every iteration and
// closed when the loop is left.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "progress/progress_line.h"
#include "progress/progress_registry.h"
#include "progress/progress_sink.h"

namespace blendindex {

// Least time between two updates of one bar: 1/24 second to the nearest nanosecond.
inline constexpr std::int64_t redraw_interval_ns = 41'666'667;

// The handle of one open bar. It belongs to the thread of its loop and is never shared; it can
// be moved but not copied, and a bar still open when its handle is destroyed is closed then, so
// that no bar outlives its loop in the registry, also when an exception leaves the loop.
//
// A bar can be stopped before its range is used up: by its sink, whose update asks for it, or by
// a flag that another thread or a signal handler sets, which the bar reads at every clock reading.
// From then on next() hands out nothing, as if the range had ended, and stopped() says why.
class progress_bar final {
  public:
    // Registers a bar of total steps with the sink (the line display draws all open bars; a
    // drawing error is reported). stop_flag, when not null, is read atomically and must outlive
    // the bar.
    explicit progress_bar(std::uint64_t total, progress_sink& sink = process_progress_registry(),
                          const int* stop_flag = nullptr)
        : number_(sink.open(total)), end_(total), stop_flag_(stop_flag), sink_(&sink) {}
    ~progress_bar();
    progress_bar(progress_bar&& other) noexcept;
    progress_bar& operator=(progress_bar&&) = delete;
    progress_bar(const progress_bar&) = delete;
    progress_bar& operator=(const progress_bar&) = delete;

    // The next step number, or nullopt once the range is used up. Between clock readings a step
    // is a countdown and a comparison: no lock, no allocation, no call.
    std::optional<std::uint64_t> next() {
        if (--steps_until_check_ == 0) [[unlikely]] {
            check_clock();
        }
        if (position_ == end_) return std::nullopt;
        ++pending_;
        return position_++;
    }

    // Hands out at once the steps that the next calls of next() would hand out without reading
    // the clock, and returns how many: a loop that has just been given a step by next() may take
    // that many more before it calls next() again, with the same readings at the same steps. The
    // counters then live in registers for the run instead of in the bar.
    std::uint64_t take_unchecked() {
        const std::uint64_t steps = std::min(steps_until_check_ - 1, end_ - position_);
        steps_until_check_ -= steps;
        position_ += steps;
        pending_ += steps;
        return steps;
    }

    // Returns steps that take_unchecked() handed out and the loop did not take, as if they had
    // never been handed out.
    void give_back(std::uint64_t steps) {
        steps_until_check_ += steps;
        position_ -= steps;
        pending_ -= steps;
    }

    // For a loop whose last step made a write system call, which may have taken far longer than
    // the steps that the clock readings are spaced for. A glance at the clock tells whether a
    // redraw has come due meanwhile. If it has, the steps_not_taken of the loop's run are given
    // back, the next call of next() reads the clock and redraws, and the result is true: the loop
    // then ends its run. Otherwise nothing changes, and a glance costs no more than a reading.
    bool redraw_due_after_write(std::uint64_t steps_not_taken) {
        if (sink_->monotonic_ns() < next_redraw_monotonic_ns_) return false;
        give_back(steps_not_taken);
        steps_until_check_ = 1;
        return true;
    }

    // Removes the bar, adds its pending steps, writes its final line and a line feed where the bar
    // stands, and redraws the bars still open. Errors are reported. Later calls do nothing.
    void close();

    // Whether the sink or the flag stopped the bar before its range was used up.
    bool stopped() const { return stopped_; }

  private:
    friend struct progress_probe;  // tests look at where the bar stands

    // Ends the range at the current position, so that next() hands out nothing more.
    void stop() {
        stopped_ = true;
        end_ = position_;
    }

    // Reads the clocks and the stop flag and, once next_redraw_ has come, updates the bar by its
    // pending steps, redraws all bars and sets the next redraw: an interval after the reading, or,
    // after a redraw that took longer than that, the redraw's own duration after its end. Then
    // sets how many steps pass before the next reading.
    void check_clock();
    std::uint64_t adapted_steps_between_checks(std::int64_t now_ns) const;

    std::size_t number_;          // key of the bar's state in the registry
    std::uint64_t position_ = 0;  // next step number to hand out
    std::uint64_t end_;           // end of the range, exclusive
    std::uint64_t pending_ = 0;   // steps handed out since the latest update
    wall_time next_redraw_;       // the epoch at first, so that the first step always updates
    // The same moment on the monotonic clock, for glances between readings.
    std::int64_t next_redraw_monotonic_ns_ = 0;
    const int* stop_flag_;
    bool stopped_ = false;

    // Reading the clock costs more than a whole step of a fast loop, so it is read only every
    // steps_between_checks_ steps, a number adapted to the measured step rate. Both start at 1:
    // the first step always reads the clock.
    std::uint64_t steps_between_checks_ = 1;
    std::uint64_t steps_until_check_ = 1;
    std::optional<std::int64_t> last_check_ns_;  // monotonic

    progress_sink* sink_;  // null once closed or moved from
};

}  // namespace blendindex
