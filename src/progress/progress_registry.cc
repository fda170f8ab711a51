#include "progress/progress_registry.h"

#include <charconv>

#include "lib/stderr_writer.h"
#include "progress/progress_line.h"

namespace blendindex {

progress_seams real_progress_seams() {
    return {read_real_clock, query_terminal_size,
            [](std::string_view bytes) { return write_stderr(bytes); }};
}

progress_registry& process_progress_registry() {
    // Deliberately leaked: a bar still open in another thread at exit must not find it gone.
    static progress_registry* const registry = new progress_registry(real_progress_seams());
    return *registry;
}

std::optional<progress_error> redraw_all(progress_registry& registry) {
    const std::lock_guard lock(registry.mutex);
    const terminal_size size = registry.seams.terminal();
    if (registry.bars.empty()) return std::nullopt;

    std::string& out = registry.output;
    out.clear();
    out += progress_bytes::hide_cursor;
    out += progress_bytes::column_1;
    const wall_time now = registry.seams.clock();
    const std::size_t shown_rows = size.rows - 1u;
    std::size_t shown = 0;
    for (const auto& [number, state] : registry.bars) {
        if (shown == shown_rows) break;
        const std::size_t line_start = out.size();
        if (std::optional<progress_error> error =
                format_progress_line(state, now, registry.seams.terminal, out)) {
            (void)registry.seams.write(out);
            return error;
        }
        // A filled line takes its whole row, so the next one starts on the row below by the
        // terminal's own wrap; a longer line is left whole.
        const std::size_t length = out.size() - line_start;
        if (length < size.columns) out.append(size.columns - length, ' ');
        ++shown;
    }
    if (registry.bars.size() > size.rows) {
        out += progress_bytes::erase_below;
        out += progress_bytes::more_hidden;
        out += progress_bytes::column_1;
    }
    if (registry.bars.size() > 1) {
        char digits[24];
        const auto result = std::to_chars(digits, digits + sizeof digits, registry.bars.size() - 1);
        out += "\x1b[";
        out.append(digits, result.ptr);
        out += 'A';
    }
    out += progress_bytes::show_cursor;
    // Standard error is unbuffered, so once the bytes are written there is nothing to flush.
    if (io_status status = registry.seams.write(out); !status.ok()) {
        return progress_error::from_io(status);
    }
    return std::nullopt;
}

void report_progress_error(const progress_registry& registry, const progress_error& error) {
    (void)registry.seams.write(error.description() + "\n");
}

}  // namespace blendindex
