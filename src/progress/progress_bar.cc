#include "progress/progress_bar.h"

#include <algorithm>
#include <utility>

namespace blendindex {
namespace {

// Aim for a clock reading about every quarter of a millisecond: many per redraw interval, so that
// a redraw comes well within a millisecond of next_redraw_.
constexpr double clock_check_period_s = 0.000'25;
constexpr std::uint64_t max_steps_between_checks = std::uint64_t{1} << 16;

// later - earlier in nanoseconds, negative when later reads earlier; clamped to a few years either
// way, which no redraw takes.
std::int64_t nanoseconds_between(wall_time earlier, wall_time later) {
    constexpr std::int64_t limit_s = std::int64_t{1} << 32;
    const std::int64_t seconds = std::clamp(later.seconds - earlier.seconds, -limit_s, limit_s);
    return seconds * 1'000'000'000 + (later.nanoseconds - earlier.nanoseconds);
}

}  // namespace

progress_bar::progress_bar(progress_bar&& other) noexcept
    : number_(other.number_),
      position_(other.position_),
      end_(other.end_),
      pending_(other.pending_),
      next_redraw_(other.next_redraw_),
      steps_between_checks_(other.steps_between_checks_),
      steps_until_check_(other.steps_until_check_),
      last_check_(other.last_check_),
      registry_(std::exchange(other.registry_, nullptr)) {}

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
std::uint64_t progress_bar::adapted_steps_between_checks(wall_time now) const {
    const std::uint64_t steps = steps_between_checks_;
    if (!last_check_) return steps;
    const std::optional<double> seconds = seconds_between(*last_check_, now);
    if (!seconds) return steps;  // the clock was set back: nothing was measured
    const std::uint64_t limit = std::min(2 * steps, max_steps_between_checks);
    if (*seconds <= 0.0) return limit;
    const std::uint64_t fitting =
        saturating_to_uint64(static_cast<double>(steps) * (clock_check_period_s / *seconds));
    return std::clamp<std::uint64_t>(fitting, 1, limit);
}

void progress_bar::check_clock() {
    const wall_time now = registry_->now();
    steps_between_checks_ = adapted_steps_between_checks(now);
    steps_until_check_ = steps_between_checks_;
    last_check_ = now;
    if (now < next_redraw_) return;
    registry_->update(number_, now, std::exchange(pending_, 0));
    // From the reading before the update, so the time spent drawing counts towards the interval.
    // A redraw that took longer than the interval (a terminal-size query that starts a slow
    // program, say) would otherwise make every next step due again, and the loop would do little
    // but draw; it is followed instead by at least as long a stretch of steps, so drawing never
    // takes more than about half of the loop's time, whatever a redraw costs.
    const std::int64_t drawing_ns = nanoseconds_between(now, registry_->glance());
    next_redraw_ = drawing_ns > redraw_interval_ns ? add_nanoseconds(now, 2 * drawing_ns)
                                                   : add_nanoseconds(now, redraw_interval_ns);
}

void progress_bar::close() {
    if (registry_ == nullptr) return;
    progress_registry& registry = *std::exchange(registry_, nullptr);
    try {
        registry.close(number_, std::exchange(pending_, 0));
    } catch (...) {
        // The bar must leave the registry even when its final line could not be composed, or
        // every later redraw of the process would draw a dead line.
        registry.discard(number_);
        throw;
    }
}

}  // namespace blendindex
