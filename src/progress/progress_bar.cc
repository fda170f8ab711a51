#include "progress/progress_bar.h"

#include <algorithm>
#include <utility>

namespace blendindex {
namespace {

// Aim for a clock reading about every quarter of a millisecond: many per redraw interval, so that
// a redraw comes well within a millisecond of next_redraw_.
constexpr double clock_check_period_s = 0.000'25;
constexpr std::uint64_t max_steps_between_checks = std::uint64_t{1} << 16;

}  // namespace

progress_bar::progress_bar(progress_bar&& other) noexcept
    : number_(other.number_),
      position_(other.position_),
      end_(other.end_),
      pending_(other.pending_),
      next_redraw_(other.next_redraw_),
      next_redraw_monotonic_ns_(other.next_redraw_monotonic_ns_),
      stop_flag_(other.stop_flag_),
      stopped_(other.stopped_),
      steps_between_checks_(other.steps_between_checks_),
      steps_until_check_(other.steps_until_check_),
      last_check_ns_(other.last_check_ns_),
      sink_(std::exchange(other.sink_, nullptr)) {}

progress_bar::~progress_bar() {
    try {
        close();
    } catch (...) {
        // Composing the final line failed, most likely for want of memory; close() has taken the
        // bar out of the registry all the same, and a destructor has nowhere to report it.
    }
}

// The steps that fit in one check period at the rate measured since the last reading. It grows
// at most twofold per reading, so one fast stretch cannot make the next readings late, and
// shrinks at once when the steps slow down.
std::uint64_t progress_bar::adapted_steps_between_checks(std::int64_t now_ns) const {
    const std::uint64_t steps = steps_between_checks_;
    if (!last_check_ns_) return steps;
    const std::uint64_t limit = std::min(2 * steps, max_steps_between_checks);
    const std::int64_t elapsed_ns = now_ns - *last_check_ns_;
    if (elapsed_ns < 0) return steps;  // a clock that went back measured nothing
    if (elapsed_ns == 0) return limit;
    const double seconds = static_cast<double>(elapsed_ns) / 1e9;
    const std::uint64_t fitting =
        saturating_to_uint64(static_cast<double>(steps) * (clock_check_period_s / seconds));
    return std::clamp<std::uint64_t>(fitting, 1, limit);
}

void progress_bar::check_clock() {
    if (stop_flag_ != nullptr && __atomic_load_n(stop_flag_, __ATOMIC_RELAXED) != 0) stop();
    const wall_time now = sink_->now();
    // Durations and deadlines of the bar's own come from the monotonic clock, read beside each
    // reading, so that a step of the real-time clock (NTP, a resumed machine) neither freezes
    // nor hurries the redraws; only the display's own rules compare real-time readings.
    const std::int64_t now_ns = sink_->monotonic_ns();
    steps_between_checks_ = adapted_steps_between_checks(now_ns);
    steps_until_check_ = steps_between_checks_;
    last_check_ns_ = now_ns;
    if (now < next_redraw_) return;
    if (!sink_->update(number_, now, std::exchange(pending_, 0))) stop();
    // From the reading before the update, so the time spent drawing counts towards the interval.
    // A redraw that took longer than the interval (a terminal-size query that starts a slow
    // program, say) would otherwise make every next step due again, and the loop would do little
    // but draw; it is followed instead by at least as long a stretch of steps, so drawing never
    // takes more than about half of the loop's time, whatever a redraw costs.
    const std::int64_t drawing_ns = sink_->monotonic_ns() - now_ns;
    const std::int64_t wait_ns =
        drawing_ns > redraw_interval_ns ? 2 * drawing_ns : redraw_interval_ns;
    next_redraw_ = add_nanoseconds(now, wait_ns);
    next_redraw_monotonic_ns_ = now_ns + wait_ns;
}

void progress_bar::close() {
    if (sink_ == nullptr) return;
    progress_sink& sink = *std::exchange(sink_, nullptr);
    try {
        sink.close(number_, std::exchange(pending_, 0));
    } catch (...) {
        // The bar must leave the registry even when its final line could not be composed, or
        // every later redraw of the process would draw a dead line.
        sink.discard(number_);
        throw;
    }
}

}  // namespace blendindex
