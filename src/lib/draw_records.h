// The selection loop: one record per step of the progress bar, streamed into the index file.
#pragma once

#include <cstdint>

#include "lib/buffered_writer.h"
#include "lib/index_record.h"
#include "lib/io_status.h"
#include "progress/progress_bar.h"

namespace blendindex {

// Draws from selection at every step of progress until its range is used up, appending each
// record to index. Returns the status of the first append that fails, which ends the loop; the
// bar stays open either way and has counted the steps up to the failed one. Selection is a
// concrete strategy, so a whole step (the draw and the buffered append) is compiled into this
// loop, and the bar is consulted once per run of steps between its clock readings.
template <typename Selection>
io_status draw_records(Selection& selection, progress_bar& progress, buffered_writer& index) {
    while (progress_next(progress)) {
        const std::uint64_t steps = 1 + progress_take_unchecked(progress);
        for (std::uint64_t step = 0; step < steps; ++step) {
            if (io_status status = append_record(index, selection.draw()); !status.ok()) {
                progress_give_back(progress, steps - step - 1);
                return status;
            }
        }
    }
    return io_status::success();
}

}  // namespace blendindex
