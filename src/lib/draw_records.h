// The selection loop: one record per step of the progress bar, streamed into the index file.
#pragma once

#include "lib/buffered_writer.h"
#include "lib/index_record.h"
#include "lib/io_status.h"
#include "progress/progress_bar.h"

namespace blendindex {

// Draws from selection at every step of progress until its range is used up, appending each
// record to index. Returns the status of the first append that fails, which ends the loop; the
// bar stays open either way. Selection is a concrete strategy, so the whole step (the display's
// countdown, the draw and the buffered append) is compiled into this one loop.
template <typename Selection>
io_status draw_records(Selection& selection, progress_bar& progress, buffered_writer& index) {
    while (progress_next(progress)) {
        if (io_status status = append_record(index, selection.draw()); !status.ok()) {
            return status;
        }
    }
    return io_status::success();
}

}  // namespace blendindex
