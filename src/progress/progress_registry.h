// The open bars of the process and the drawing of all of them at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/io_status.h"
#include "progress/progress_error.h"
#include "progress/progress_state.h"
#include "progress/terminal_size.h"
#include "progress/wall_clock.h"

namespace blendindex {

// What the display reads and where its bytes go. The real ones are the system's real-time clock,
// query_terminal_size and unbuffered standard error; tests put in fakes.
struct progress_seams final {
    std::function<wall_time()> clock;
    terminal_size_source terminal;
    std::function<io_status(std::string_view)> write;  // all of the bytes, or an error
};

progress_seams real_progress_seams();

// Cursor control and the fixed texts that the display writes around its lines.
namespace progress_bytes {
inline constexpr std::string_view hide_cursor = "\x1b[?25l";
inline constexpr std::string_view show_cursor = "\x1b[?25h";
inline constexpr std::string_view column_1 = "\x1b[1G";
inline constexpr std::string_view erase_below = "\x1b[J";
inline constexpr std::string_view more_hidden = " ... (more hidden) ...";
}  // namespace progress_bytes

struct progress_registry final {
    explicit progress_registry(progress_seams io) : seams(std::move(io)) {}
    progress_registry(const progress_registry&) = delete;
    progress_registry& operator=(const progress_registry&) = delete;

    const progress_seams seams;
    // Numbers the bars in the order they are opened; never reused. Taken outside the mutex.
    std::atomic<std::size_t> bar_counter{0};

    // The display's only lock. No operation takes it while holding it.
    std::mutex mutex;
    std::map<std::size_t, progress_state> bars;  // guarded by mutex; drawn in key order
    std::string output;                          // guarded by mutex; bytes being composed
};

// The registry of the process, with the real seams: created on first use and never destroyed, so
// that nothing of the display runs at process exit.
progress_registry& process_progress_registry();

// Draws every open bar, one row each, the oldest on top, and leaves the cursor on the top row.
// Writes nothing when no bar is open. A line that cannot be formed or a write that fails ends the
// redraw where it is, and the error is returned.
std::optional<progress_error> redraw_all(progress_registry& registry = process_progress_registry());

// The error's text and a line feed, through the registry's byte sink. A report that cannot be
// written is lost.
void report_progress_error(const progress_registry& registry, const progress_error& error);

}  // namespace blendindex
