// The open bars of the process and the drawing of all of them at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_status.h"
#include "progress/progress_line.h"
#include "progress/progress_sink.h"
#include "progress/terminal_size.h"

namespace blendindex {

// What the display reads and where its bytes go. The real ones are the system's real-time clock,
// its monotonic clock, query_terminal_size and unbuffered standard error; tests put in fakes.
struct progress_seams final {
    std::function<wall_time()> clock;
    std::function<terminal_size()> terminal;
    std::function<io_status(std::string_view)> write;  // all of the bytes, or an error
    // CLOCK_MONOTONIC in nanoseconds, read between the display's own readings to learn whether a
    // redraw has come due during a long write or how long a redraw took. It never updates or draws
    // anything, and a step of the real-time clock does not move it.
    std::function<std::int64_t()> monotonic_ns;
};

// CLOCK_REALTIME, to the nanosecond.
wall_time read_real_clock() noexcept;

progress_seams real_progress_seams();

// Cursor control and the fixed texts that the display writes around its lines.
namespace progress_bytes {
inline constexpr std::string_view hide_cursor = "\x1b[?25l";
inline constexpr std::string_view show_cursor = "\x1b[?25h";
inline constexpr std::string_view column_1 = "\x1b[1G";
inline constexpr std::string_view erase_below = "\x1b[J";
inline constexpr std::string_view more_hidden = " ... (more hidden) ...";
}  // namespace progress_bytes

// Every open bar's state, one row each on the screen, the oldest on top. Its operations may be
// called from any thread; each takes the registry's one lock for its own duration and never while
// holding it. Drawing errors are reported through the byte sink and never thrown; an allocation
// failure while composing a line is thrown (std::bad_alloc), with the registry left consistent.
class progress_registry final : public progress_sink {
  public:
    explicit progress_registry(progress_seams seams) : seams_(std::move(seams)) {}
    progress_registry(const progress_registry&) = delete;
    progress_registry& operator=(const progress_registry&) = delete;

    // A reading of the registry's real-time clock.
    wall_time now() override { return seams_.clock(); }
    std::int64_t monotonic_ns() override { return seams_.monotonic_ns(); }

    // Registers a bar of total steps, started now, draws all open bars and returns the bar's
    // number, which is never reused.
    std::size_t open(std::uint64_t total) override;

    // Adds steps to the bar as of now and draws all open bars. The line never asks to stop.
    bool update(std::size_t bar, wall_time now, std::uint64_t steps) override;

    // Removes the bar, adds its last steps, writes its final line and a line feed where the bar
    // stands, and redraws the bars still open.
    void close(std::size_t bar, std::uint64_t steps) override;

    // Removes the bar without drawing anything.
    void discard(std::size_t bar) noexcept override;

    // Writes the line and a line feed; with bars open, on the row where they start, after which
    // they are drawn again below it, as a bar's final line is.
    void notice(std::string_view line) override;

    // Draws every open bar, one row each, the oldest on top, and leaves the cursor on the top row.
    // Writes nothing when no bar is open. A line that cannot be formed or a write that fails ends
    // the redraw where it is, and the error is returned.
    std::optional<failure> redraw_all();

  private:
    friend struct progress_probe;  // tests look at the open bars

    void report(const failure& error) const;

    const progress_seams seams_;
    // Numbers the bars in the order they are opened. Taken outside the mutex.
    std::atomic<std::size_t> bar_counter_{0};

    // The display's only lock.
    mutable std::mutex mutex_;
    std::map<std::size_t, progress_state> bars_;  // guarded by mutex_; drawn in key order
    std::string output_;                          // guarded by mutex_; bytes being composed
};

// The registry of the process, with the real seams: created on first use and never destroyed, so
// that nothing of the display runs at process exit.
progress_registry& process_progress_registry();

}  // namespace blendindex
