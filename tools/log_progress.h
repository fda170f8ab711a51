// The progress of `build --progress log`: a plain line now and then and one at the end, each a
// whole line with no cursor control, for logs and for terminals that are not there.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace blendindex::tool {

// "45% 453/1000 records, 2.6 s": the share drawn, rounded down (100% for a total of 0), and the
// time since the build started, to a tenth of a second.
std::string format_log_line(std::uint64_t done, std::uint64_t total,
                            std::chrono::nanoseconds elapsed);

// "100% 1000/1000 records in 5.7 s"
std::string format_final_log_line(std::uint64_t total, std::chrono::nanoseconds elapsed);

// The monotonic clock, so that a wall clock stepped by NTP neither hides a line nor repeats one.
std::chrono::nanoseconds monotonic_now();

// Prints "blendindex: " and a log line to out each time interval has passed since the last one
// (or since the start), from the build's progress callback.
class log_progress final {
  public:
    using clock = std::function<std::chrono::nanoseconds()>;
    static constexpr std::chrono::nanoseconds default_interval = std::chrono::seconds(5);

    explicit log_progress(std::FILE* out, std::chrono::nanoseconds interval = default_interval,
                          clock now = monotonic_now);
    log_progress(const log_progress&) = delete;
    log_progress& operator=(const log_progress&) = delete;

    // A blendindex_progress_callback whose context is a log_progress; never cancels.
    static int callback(void* context, std::uint64_t done, std::uint64_t total);

    void update(std::uint64_t done, std::uint64_t total);
    // The final line, once the build is complete: its whole time includes the writing back of the
    // files after the last record, which the callback does not see.
    void finish(std::uint64_t total);

  private:
    std::FILE* out_;
    std::chrono::nanoseconds interval_;
    clock now_;
    std::chrono::nanoseconds start_;
    std::chrono::nanoseconds last_line_;  // when the last line was printed, or the start
};

}  // namespace blendindex::tool
