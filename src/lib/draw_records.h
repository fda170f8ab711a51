// The selection loop: one record per step of the progress bar, streamed into the index file.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "base/buffered_writer.h"
#include "base/io_status.h"
#include "format/index_format.h"
#include "progress/progress_bar.h"

namespace blendindex {

// A record goes out as two 8-byte appends, which a constant size turns into plain copies into the
// buffer. The loop below appends a buffer's worth at a time instead, to the same effect.
inline io_status append_record(buffered_writer& out, const BlendedIndexEntry& entry) {
    const std::uint64_t dataset = to_little_endian(entry.dataset_index);
    if (io_status status = out.append(&dataset, sizeof dataset); !status.ok()) return status;
    const std::uint64_t sample = to_little_endian(entry.sample_index);
    return out.append(&sample, sizeof sample);
}

// A strategy that can hand out many records at once, in the order draw() would.
template <typename Selection>
concept draws_many = requires(Selection& selection, BlendedIndexEntry* out, std::size_t count) {
    selection.draw_many(out, count);
};

// Draws from selection at every step of progress until its range is used up, appending each
// record to index, which must not hold any bytes yet. Returns the status of the first append that
// fails, which ends the loop; the bar stays open either way and has counted the steps up to the
// failed one. Selection is a concrete strategy, so a whole step is compiled into this loop, and
// the bar is consulted once per run of steps between its clock readings.
//
// The records are gathered a buffer's worth at a time and appended whole, which writes the same
// bytes in the same pieces at the same steps as appending every record on its own: that would
// fill the buffer exactly at every multiple of the records a buffer holds, and write it out at
// the next record's append. So the step that starts a new buffer's worth writes out the previous
// one (the only write that can fail, as it would there), and a full buffer's worth is copied into
// the writer's empty buffer.
//
// The runs are spaced for the time that steps take on average, and a write of the buffer to a
// slow disk or pipe can take far longer than a whole run. So after each write-out (one per 512
// records) the bar glances at the clock, and a redraw that came due during the write ends the
// run: it comes at the next step, never more than one write late.
template <typename Selection>
io_status draw_records(Selection& selection, progress_bar& progress, buffered_writer& index) {
    static_assert(sizeof(BlendedIndexEntry) == 16, "a record is two 8-byte words");
    constexpr std::size_t chunk_records = buffered_writer::buffer_size / sizeof(BlendedIndexEntry);
    BlendedIndexEntry chunk[chunk_records];
    std::size_t gathered = 0;  // chunk[0, gathered) holds the records not yet appended
    bool writer_full = false;  // whether the writer's buffer holds a whole chunk
    while (progress.next()) {
        std::uint64_t steps = 1 + progress.take_unchecked();
        for (std::uint64_t step = 0; step < steps;) {
            if (writer_full) {
                writer_full = false;
                if (io_status status = index.flush(); !status.ok()) {
                    progress.give_back(steps - step - 1);
                    return status;
                }
                // The write may have taken far longer than the run was spaced for: a redraw
                // that came due meanwhile ends the run after this step.
                if (progress.redraw_due_after_write(steps - step - 1)) [[unlikely]] {
                    steps = step + 1;
                }
            }
            const std::size_t count = static_cast<std::size_t>(
                std::min<std::uint64_t>(steps - step, chunk_records - gathered));
            if constexpr (draws_many<Selection>) {
                selection.draw_many(chunk + gathered, count);
            } else {
                for (std::size_t i = 0; i < count; ++i) chunk[gathered + i] = selection.draw();
            }
            if constexpr (std::endian::native == std::endian::big) {
                for (std::size_t i = gathered; i < gathered + count; ++i) {
                    chunk[i] = {to_little_endian(chunk[i].dataset_index),
                                to_little_endian(chunk[i].sample_index)};
                }
            }
            gathered += count;
            step += count;
            if (gathered == chunk_records) {
                // Into the writer's empty buffer, which it fills exactly: a copy that cannot fail.
                if (io_status status = index.append(chunk, sizeof chunk); !status.ok()) {
                    progress.give_back(steps - step);
                    return status;
                }
                gathered = 0;
                writer_full = true;
            }
        }
    }
    // Fewer records than fill the buffer, also into the empty buffer.
    return index.append(chunk, gathered * sizeof(BlendedIndexEntry));
}

}  // namespace blendindex
