// The selection loop: one record per step of the progress bar, streamed into the index file.
#pragma once

#include <cstdint>

#include "base/buffered_writer.h"
#include "base/io_status.h"
#include "format/index_format.h"
#include "progress/progress_bar.h"

namespace blendindex {

// A record goes out as two 8-byte appends, which a constant size turns into plain copies into the
// buffer.
inline io_status append_record(buffered_writer& out, const BlendedIndexEntry& entry) {
    const std::uint64_t dataset = to_little_endian(entry.dataset_index);
    if (io_status status = out.append(&dataset, sizeof dataset); !status.ok()) return status;
    const std::uint64_t sample = to_little_endian(entry.sample_index);
    return out.append(&sample, sizeof sample);
}

// Draws from selection at every step of progress until its range is used up, appending each
// record to index. Returns the status of the first append that fails, which ends the loop; the
// bar stays open either way and has counted the steps up to the failed one. Selection is a
// concrete strategy, so a whole step (the draw and the buffered append) is compiled into this
// loop, and the bar is consulted once per run of steps between its clock readings.
//
// The runs are spaced for the time that steps take on average, and a write of the buffer to a
// slow disk or pipe can take far longer than a whole run. So after each step that wrote the
// buffer out (one in 512) the bar glances at the clock, and a redraw that came due during the
// write ends the run: it comes at the next step, never more than one write late.
template <typename Selection>
io_status draw_records(Selection& selection, progress_bar& progress, buffered_writer& index) {
    while (progress.next()) {
        const std::uint64_t steps = 1 + progress.take_unchecked();
        for (std::uint64_t step = 0; step < steps; ++step) {
            const bool writes_out = index.free_space() < record_size;
            if (io_status status = append_record(index, selection.draw()); !status.ok()) {
                progress.give_back(steps - step - 1);
                return status;
            }
            if (writes_out && progress.redraw_due_after_write(steps - step - 1)) [[unlikely]] {
                break;
            }
        }
    }
    return io_status::success();
}

}  // namespace blendindex
