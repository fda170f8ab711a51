// The progress that the tool draws itself from the library's progress callback, and for its own
// passes over an index file: a plain line now and then for logs (each a whole line with no cursor
// control), or one line redrawn in place with carriage returns on a terminal.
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

using progress_clock = std::function<std::chrono::nanoseconds()>;

// Prints "blendindex: ", the label and a blank when there is one, and a log line to out each
// time interval has passed since the last one (or since the start).
class log_progress final {
  public:
    using clock = progress_clock;
    static constexpr std::chrono::nanoseconds default_interval = std::chrono::seconds(5);

    explicit log_progress(std::FILE* out, std::chrono::nanoseconds interval = default_interval,
                          clock now = monotonic_now, std::string label = {});
    log_progress(const log_progress&) = delete;
    log_progress& operator=(const log_progress&) = delete;

    // A blendindex_progress_callback whose context is a log_progress; never cancels.
    static int callback(void* context, std::uint64_t done, std::uint64_t total);

    void update(std::uint64_t done, std::uint64_t total);
    // The final line, once the build is complete: its whole time includes the writing back of the
    // files after the last record, which the callback does not see.
    void finish(std::uint64_t total);

  private:
    void print(const std::string& line);

    std::FILE* out_;
    std::chrono::nanoseconds interval_;
    clock now_;
    std::string label_;
    std::chrono::nanoseconds start_;
    std::chrono::nanoseconds last_line_;  // when the last line was printed, or the start
};

// The build's line on a terminal, "\rblendindex: 45% 453/1000 records, 2.6 s", redrawn at every
// callback (the library calls at most 24 times a second) and ended with the final line and a
// line feed. Carriage returns only, no control sequence: a line never gets shorter, so each
// drawing covers the one before.
class bar_progress final {
  public:
    explicit bar_progress(std::FILE* out, progress_clock now = monotonic_now);
    bar_progress(const bar_progress&) = delete;
    bar_progress& operator=(const bar_progress&) = delete;

    // A blendindex_progress_callback whose context is a bar_progress; never cancels.
    static int callback(void* context, std::uint64_t done, std::uint64_t total);

    void update(std::uint64_t done, std::uint64_t total);
    // Draws the final line and ends it.
    void finish(std::uint64_t total);
    // Ends a line that was drawn, so that a message that follows starts a line of its own.
    void end_line();

  private:
    void draw(const std::string& line);

    std::FILE* out_;
    progress_clock now_;
    std::chrono::nanoseconds start_;
    std::size_t drawn_width_ = 0;  // 0 while no line is open
};

}  // namespace blendindex::tool
