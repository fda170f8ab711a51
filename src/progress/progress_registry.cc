/*
 * Keeps the open bars in a map by number and draws them as one block on the terminal, reaching the
 * clocks, the terminal size and the output through seams_. Opening, updating, closing and notices
 * do their own part under mutex_, let it go and then have redraw_all draw the block, which takes
 * the lock itself. That lock guards both the map and the shared buffer output_.
 */
#include "progress/progress_registry.h"

#include <time.h>

#include <charconv>

#include "base/stderr_writer.h"

namespace blendindex {

wall_time read_real_clock() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return {static_cast<std::int64_t>(now.tv_sec), static_cast<std::int64_t>(now.tv_nsec)};
}

std::int64_t read_monotonic_clock() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

progress_seams real_progress_seams() {
    return {read_real_clock, query_terminal_size,
            [](std::string_view bytes) { return write_stderr(bytes); }, read_monotonic_clock};
}

progress_registry& process_progress_registry() {
    // Deliberately leaked: a bar still open in another thread at exit must not find it gone.
    static progress_registry* const registry = new progress_registry(real_progress_seams());
    return *registry;
}

std::optional<failure> progress_registry::redraw_all() {
    // Held through the write, so that the redraws of two threads cannot mix on the screen or in
    // output_.
    const std::lock_guard lock(mutex_);
    const terminal_size size = seams_.terminal();
    if (bars_.empty()) return std::nullopt;

    std::string& out = output_;
    out.clear();
    out += progress_bytes::hide_cursor;
    out += progress_bytes::column_1;
    const wall_time now = seams_.clock();
    // One row is kept free of bars: a terminal of 24 rows shows at most 23.
    const std::size_t shown_rows = size.rows - 1u;
    std::size_t shown = 0;
    for (const auto& [number, state] : bars_) {
        if (shown == shown_rows) break;
        const std::size_t line_start = out.size();
        if (std::optional<failure> error =
                format_progress_line(state, now, seams_.terminal().columns, out)) {
            (void)seams_.write(out);
            return error;
        }
        // A filled line takes its whole row, so the next one starts on the row below by the
        // terminal's own wrap; a longer line is left whole.
        const std::size_t length = out.size() - line_start;
        if (length < size.columns) out.append(size.columns - length, ' ');
        ++shown;
    }
    if (bars_.size() > size.rows) {
        out += progress_bytes::erase_below;
        out += progress_bytes::more_hidden;
        out += progress_bytes::column_1;
    }
    // Goes back to the first bar's row, where the next redraw starts: three filled lines leave the
    // cursor on the third row, so it moves up two. A lone bar needs no move, and terminals take a
    // count of 0 as 1.
    if (bars_.size() > 1) {
        char digits[24];
        const auto result = std::to_chars(digits, digits + sizeof digits, bars_.size() - 1);
        out += "\x1b[";
        out.append(digits, result.ptr);
        out += 'A';
    }
    out += progress_bytes::show_cursor;
    // Standard error is unbuffered, so once the bytes are written there is nothing to flush.
    if (io_status status = seams_.write(out); !status.ok()) {
        return io_failure(std::string_view(), status);
    }
    return std::nullopt;
}

// Takes no lock, so notice can call it while holding mutex_. A failed write is dropped, as there
// is nowhere left to report it.
void progress_registry::report(const failure& error) const {
    (void)seams_.write(error.cause + "\n");
}

std::size_t progress_registry::open(std::uint64_t total) {
    // The counter only goes up, so a closed bar's number is not handed out again and a late call
    // with it finds no other bar.
    const std::size_t number = bar_counter_.fetch_add(1);
    {
        const std::lock_guard lock(mutex_);
        progress_state state;
        state.total = total;
        state.start_time = seams_.clock();
        bars_.emplace(number, state);
    }
    if (std::optional<failure> error = redraw_all()) report(*error);
    return number;
}

bool progress_registry::update(std::size_t bar, wall_time now, std::uint64_t steps) {
    {
        const std::lock_guard lock(mutex_);
        if (const auto found = bars_.find(bar); found != bars_.end()) {
            update_progress(found->second, now, steps);
        }
    }
    if (std::optional<failure> error = redraw_all()) report(*error);
    // The display never asks a loop to stop, even after a failed redraw.
    return true;
}

void progress_registry::close(std::size_t bar, std::uint64_t steps) {
    // Read before waiting for the lock, so that the wait does not add to the bar's elapsed time.
    const wall_time now = seams_.clock();
    {
        std::unique_lock lock(mutex_);
        // Taking the node out keeps the bar from later redraws while its state stays alive for the
        // final line. An empty node means the bar was already closed or discarded.
        auto node = bars_.extract(bar);
        if (node.empty()) return;
        progress_state& state = node.mapped();
        update_progress(state, now, steps);
        std::string& out = output_;
        out.assign(progress_bytes::column_1);
        // The final line stays as it is formed, not filled to the width.
        std::optional<failure> error =
            format_progress_line(state, now, seams_.terminal().columns, out);
        if (!error) out += '\n';
        const io_status written = seams_.write(out);
        if (!error && !written.ok()) error = io_failure(std::string_view(), written);
        // redraw_all locks mutex_ itself, so it must be free before the call below.
        lock.unlock();
        if (error) {
            report(*error);
            return;
        }
    }
    if (std::optional<failure> error = redraw_all()) report(*error);
}

void progress_registry::notice(std::string_view line) {
    {
        const std::lock_guard lock(mutex_);
        std::string& out = output_;
        out.clear();
        // Without a bar on the screen the line is all there is, as plain as a diagnostic.
        if (!bars_.empty()) out += progress_bytes::column_1;
        out.append(line);
        // With bars open the notice takes over the row where the block starts, and redraw_all
        // draws the block again below it.
        if (!bars_.empty()) out += progress_bytes::erase_below;
        out += '\n';
        if (io_status status = seams_.write(out); !status.ok()) {
            report(io_failure(std::string_view(), status));
            return;
        }
    }
    if (std::optional<failure> error = redraw_all()) report(*error);
}

void progress_registry::discard(std::size_t bar) noexcept {
    // Only forgets the bar, without drawing. progress_bar calls this after a close that threw,
    // when the bar may already be out of the map; erasing a missing number does nothing.
    const std::lock_guard lock(mutex_);
    bars_.erase(bar);
}

}  // namespace blendindex
