#include "progress/progress_bar.h"

#include <algorithm>

#include "progress/progress_line.h"
#include "progress/saturating_cast.h"

namespace blendindex {
namespace {

// Aim for a clock reading about every quarter of a millisecond: many per redraw interval, so that
// a redraw comes well within a millisecond of next_redraw.
constexpr double clock_check_period_s = 0.000'25;
constexpr std::uint64_t max_steps_between_checks = std::uint64_t{1} << 16;

// The steps that fit in one check period at the rate measured since the last reading. It grows
// at most twofold per reading, so one fast stretch cannot make the next readings late, and
// shrinks at once when the steps slow down.
std::uint64_t adapted_steps_between_checks(const progress_bar& bar, wall_time now) {
    const std::uint64_t steps = bar.steps_between_checks;
    if (!bar.last_check) return steps;
    const std::optional<double> seconds = seconds_between(*bar.last_check, now);
    if (!seconds) return steps;  // the clock was set back: nothing was measured
    const std::uint64_t limit = std::min(2 * steps, max_steps_between_checks);
    if (*seconds <= 0.0) return limit;
    const std::uint64_t fitting =
        saturating_to_uint64(static_cast<double>(steps) * (clock_check_period_s / *seconds));
    return std::clamp<std::uint64_t>(fitting, 1, limit);
}

}  // namespace

progress_bar progress_open(std::uint64_t total, progress_registry& registry) {
    const std::size_t number = registry.bar_counter.fetch_add(1);
    {
        const std::lock_guard lock(registry.mutex);
        progress_state state;
        state.total = total;
        state.start_time = registry.seams.clock();
        registry.bars.emplace(number, state);
    }
    if (std::optional<progress_error> error = redraw_all(registry)) {
        report_progress_error(registry, *error);
    }
    return progress_bar(registry, number, total);
}

void progress_check_clock(progress_bar& bar) {
    progress_registry& registry = *bar.registry;
    const wall_time now = registry.seams.clock();
    bar.steps_between_checks = adapted_steps_between_checks(bar, now);
    bar.steps_until_check = bar.steps_between_checks;
    bar.last_check = now;
    if (now < bar.next_redraw) return;
    {
        const std::lock_guard lock(registry.mutex);
        if (const auto found = registry.bars.find(bar.bar_number); found != registry.bars.end()) {
            update_progress(found->second, now, bar.pending);
            bar.pending = 0;
        }
    }
    if (std::optional<progress_error> error = redraw_all(registry)) {
        report_progress_error(registry, *error);
    }
    // From the reading before the update, so the time spent drawing counts towards the interval.
    bar.next_redraw = add_nanoseconds(now, redraw_interval_ns);
}

void progress_close(progress_bar& bar) {
    progress_registry& registry = *bar.registry;
    const wall_time now = registry.seams.clock();
    {
        std::unique_lock lock(registry.mutex);
        auto node = registry.bars.extract(bar.bar_number);
        if (!node.empty()) {
            progress_state& state = node.mapped();
            update_progress(state, now, bar.pending);
            bar.pending = 0;
            std::string& out = registry.output;
            out.assign(progress_bytes::column_1);
            // The final line stays as it is formed, not filled to the width.
            std::optional<progress_error> error =
                format_progress_line(state, now, registry.seams.terminal, out);
            if (!error) out += '\n';
            const io_status written = registry.seams.write(out);
            if (!error && !written.ok()) error = progress_error::from_io(written);
            lock.unlock();
            if (error) {
                report_progress_error(registry, *error);
                return;
            }
        }
    }
    if (std::optional<progress_error> error = redraw_all(registry)) {
        report_progress_error(registry, *error);
    }
}

}  // namespace blendindex
