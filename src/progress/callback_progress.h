// A progress sink that tells a function how far its bar has come, instead of drawing a line.
#pragma once

#include <cstdint>
#include <functional>

#include "progress/progress_sink.h"

namespace blendindex {

// Calls report(done, total) on the bar's own thread at each of the bar's updates, which come at
// most once per redraw interval, and once when the bar is closed; done never decreases. A report
// that returns false asks the loop to stop, and is the last call of report. An empty report shows
// nothing, and the bar's steps are still checked at the same rate. The bar's schedule follows the
// monotonic clock, so a step of the real-time clock changes nothing here.
//
// One sink serves one bar: the counts are its own, and it is not shared between threads.
class callback_progress final : public progress_sink {
  public:
    using report_function = std::function<bool(std::uint64_t done, std::uint64_t total)>;

    explicit callback_progress(report_function report,
                               std::function<std::int64_t()> monotonic_ns = read_monotonic_clock)
        : report_(std::move(report)), monotonic_ns_(std::move(monotonic_ns)) {}
    callback_progress(const callback_progress&) = delete;
    callback_progress& operator=(const callback_progress&) = delete;

    wall_time now() override;
    std::int64_t monotonic_ns() override { return monotonic_ns_(); }
    std::size_t open(std::uint64_t total) override;
    bool update(std::size_t bar, wall_time now, std::uint64_t steps) override;
    void close(std::size_t bar, std::uint64_t steps) override;
    void discard(std::size_t bar) noexcept override;

  private:
    report_function report_;
    std::function<std::int64_t()> monotonic_ns_;
    std::uint64_t done_ = 0;
    std::uint64_t total_ = 0;
    bool open_ = false;
};

}  // namespace blendindex
