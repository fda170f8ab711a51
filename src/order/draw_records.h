// The selection loop: one record per step of the progress bar, drawn straight into a sink, the
// index file's buffer or the caller's memory.
#pragma once

#include <algorithm>
#include <bit>
#include <cerrno>  // ENOBUFS
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <utility>  // std::exchange

#include "base/buffered_writer.h"
#include "base/io_status.h"
#include "format/index_format.h"
#include "progress/progress_bar.h"

namespace blendindex {

// A record goes out as two 8-byte appends, which a constant size turns into plain copies into the
// buffer. The loop below draws a buffer's worth at a time into the buffer itself instead, to the
// same effect.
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

// Where the loop puts records: room() records fit at reserve() before the sink must write_out();
// commit(count) takes the first count of them. A sink that writes out also says whether the write
// may have been slow, so that the loop asks the display whether a redraw came due meanwhile.
template <typename Sink>
concept record_sink = requires(Sink& sink, std::size_t count) {
    { sink.room() } -> std::same_as<std::size_t>;
    { sink.reserve() } -> std::same_as<BlendedIndexEntry*>;
    sink.commit(count);
    { sink.write_out() } -> std::same_as<io_status>;
};

// The index file's buffer as a sink: records are drawn into its free space and turned into their
// little-endian bytes there, and a full buffer is written out.
class index_file_sink final {
  public:
    static_assert(sizeof(BlendedIndexEntry) == 16, "a record is two 8-byte words");
    static_assert(buffered_writer::buffer_size % sizeof(BlendedIndexEntry) == 0,
                  "records fill the buffer exactly");

    // Needs an index that holds no bytes yet, so that records stay aligned in its buffer.
    explicit index_file_sink(buffered_writer& index) : index_(&index) {}

    std::size_t room() const { return index_->free_space() / sizeof(BlendedIndexEntry); }
    BlendedIndexEntry* reserve() { return static_cast<BlendedIndexEntry*>(index_->reserve()); }
    void commit(std::size_t count) {
        if constexpr (std::endian::native == std::endian::big) {
            BlendedIndexEntry* const records = reserve();
            for (std::size_t i = 0; i < count; ++i) {
                records[i] = {to_little_endian(records[i].dataset_index),
                              to_little_endian(records[i].sample_index)};
            }
        }
        index_->commit(count * sizeof(BlendedIndexEntry));
    }
    io_status write_out() { return index_->flush(); }

  private:
    buffered_writer* index_;
};

// The caller's array as a sink, records in the machine's own byte order. It never writes out: the
// loop is given at most as many steps as the array holds.
class memory_sink final {
  public:
    memory_sink(BlendedIndexEntry* records, std::size_t capacity)
        : next_(records), room_(capacity) {}

    std::size_t room() const { return room_; }
    BlendedIndexEntry* reserve() { return next_; }
    void commit(std::size_t count) {
        next_ += count;
        room_ -= count;
    }
    io_status write_out() { return io_status::from_errno(ENOBUFS); }

  private:
    BlendedIndexEntry* next_;
    std::size_t room_;
};

// Steps without a display: a fixed number, handed out in one run, with the calls of progress_bar
// that the loop makes.
class counted_steps final {
  public:
    explicit counted_steps(std::uint64_t steps) : left_(steps) {}

    bool next() {
        if (left_ == 0) return false;
        --left_;
        return true;
    }
    std::uint64_t take_unchecked() { return std::exchange(left_, 0); }
    void give_back(std::uint64_t steps) { left_ += steps; }
    bool redraw_due_after_write(std::uint64_t) { return false; }

    std::uint64_t left() const { return left_; }

  private:
    std::uint64_t left_;
};

// Draws from selection at every step of steps until its range is used up, into sink. Returns the
// status of the first write-out that fails, which ends the loop; the steps then count the steps
// up to the failed one. Selection is a concrete strategy, so a whole step is compiled into this
// loop, and the steps (a progress_bar or counted_steps) are consulted once per run of steps
// between their clock readings.
//
// A full sink is written out at the next step, never at the step that filled it, so that a loop
// whose last step fills the buffer leaves the write to whoever ends the file; into a file this
// gives the same bytes in the same pieces at the same steps as appending every record on its own
// would (the buffer fills exactly at every multiple of the records it holds, and goes out at the
// next record's append).
//
// The runs are spaced for the time that steps take on average, and a write of the buffer to a
// slow disk or pipe can take far longer than a whole run. So after each write-out (one per 512
// records into a file) the steps glance at the clock, and a redraw that came due during the write
// ends the run: it comes at the next step, never more than one write late.
template <typename Selection, typename Steps, record_sink Sink>
io_status draw_into(Selection& selection, Steps& steps_source, Sink& sink) {
    while (steps_source.next()) {
        std::uint64_t steps = 1 + steps_source.take_unchecked();
        for (std::uint64_t step = 0; step < steps;) {
            std::size_t room = sink.room();
            if (room == 0) [[unlikely]] {
                if (io_status status = sink.write_out(); !status.ok()) {
                    steps_source.give_back(steps - step - 1);
                    return status;
                }
                // The write may have taken far longer than the run was spaced for: a redraw
                // that came due meanwhile ends the run after this step.
                if (steps_source.redraw_due_after_write(steps - step - 1)) [[unlikely]] {
                    steps = step + 1;
                }
                room = sink.room();
            }
            const std::size_t count =
                static_cast<std::size_t>(std::min<std::uint64_t>(steps - step, room));
            BlendedIndexEntry* const out = sink.reserve();
            if constexpr (draws_many<Selection>) {
                selection.draw_many(out, count);
            } else {
                for (std::size_t i = 0; i < count; ++i) out[i] = selection.draw();
            }
            sink.commit(count);
            step += count;
        }
    }
    return io_status::success();
}

// The loop of a run: every step of progress into the index file, which must not hold any bytes
// yet. The records of the last, partly filled buffer stay in it for the caller's flush or close.
template <typename Selection>
io_status draw_records(Selection& selection, progress_bar& progress, buffered_writer& index) {
    index_file_sink sink(index);
    return draw_into(selection, progress, sink);
}

}  // namespace blendindex
