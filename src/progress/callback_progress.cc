#include "progress/callback_progress.h"

namespace blendindex {

wall_time callback_progress::now() {
    const std::int64_t ns = monotonic_ns_();
    return {ns / 1'000'000'000, ns % 1'000'000'000};
}

std::size_t callback_progress::open(std::uint64_t total) {
    total_ = total;
    done_ = 0;
    open_ = true;
    // The first update comes at the bar's first step, at once; a report here would be a second
    // one of 0 within the interval.
    return 0;
}

bool callback_progress::update(std::size_t, wall_time, std::uint64_t steps) {
    if (!open_) return true;
    done_ += steps;
    if (!report_ || report_(done_, total_)) return true;
    // The report asked to stop, and is not asked again: not even at the close.
    open_ = false;
    return false;
}

void callback_progress::close(std::size_t, std::uint64_t steps) {
    if (!open_) return;
    open_ = false;
    done_ += steps;
    // The loop has ended, so what the report answers no longer matters.
    if (report_) (void)report_(done_, total_);
}

void callback_progress::discard(std::size_t) noexcept { open_ = false; }

}  // namespace blendindex
