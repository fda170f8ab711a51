// A progress registry whose clock, terminal and standard error a test controls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "progress/progress_registry.h"

namespace blendindex::testing {

class fake_display final {
  public:
    fake_display();
    fake_display(const fake_display&) = delete;
    fake_display& operator=(const fake_display&) = delete;

    progress_registry& registry() { return registry_; }
    // Sets the clock to 100 s plus the given milliseconds.
    void at_ms(std::int64_t ms);
    // What was written since the last call.
    std::string take();

    wall_time now{100, 0};
    terminal_size size{40, 5};
    int failing_writes = 0;  // so many writes fail with EPIPE before the next one goes through
    int clock_readings = 0;
    int size_queries = 0;
    std::string written;
    // The monotonic clock in nanoseconds; unset, it reads now as nanoseconds since the epoch, so
    // that both clocks go together unless a test steps one of them.
    std::optional<std::int64_t> monotonic_ns;
    // Called at every clock reading before now is read; a test makes time pass with it. Readings
    // of the monotonic clock neither count as readings nor call this.
    std::function<void()> on_clock_reading;
    // Called at every size query before size is read.
    std::function<void()> on_size_query;

  private:
    progress_registry registry_;
};

}  // namespace blendindex::testing
