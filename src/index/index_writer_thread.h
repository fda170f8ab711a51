// Writing the index on a thread of its own, so that drawing the records and copying them into the
// page cache overlap instead of taking turns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/buffered_writer.h"
#include "base/file_reservation.h"
#include "base/io_status.h"
#include "format/index_format.h"

namespace blendindex {

// A record sink (see draw_records.h) whose full buffers a writer thread writes to the index, in
// the order they were filled. Buffers of 8192 bytes that follow each other in the ring go out in
// one write of up to 1 MiB, which costs the page cache less per byte than writes of a buffer each.
// The loop draws into one buffer of a ring while the thread writes the others; it waits only when
// every buffer is full. The thread's first error ends the loop at its next write-out,
// and becomes the loop's error; after it the thread writes nothing more.
//
// finish() writes what is left and waits for the thread, which must happen before the index is
// synced or closed; the destructor stops the thread without writing what is still queued, as a
// failed or cancelled build wants, also while a write waits for the stalled reader of a FIFO: the
// index's writes then wait in slices (buffered_writer::watch), which the destructor's request to
// stop ends as the index's own stop does. The thread holds off SIGPIPE and SIGXFSZ for its writes.
//
// Given a reservation of the index that is pending, the thread makes it a part at a time before
// anything else, and between the parts writes what is queued as far as the space reserved
// reaches; a failed reservation is its first error. A reservation can cost as much as the writes it
// spares (tmpfs allocates every page of it), and made up front it would keep the loop waiting for
// all of it; this way the loop draws meanwhile, and the file still fails about as early as an
// up-front reservation would.
class index_writer_thread final {
  public:
    static constexpr std::size_t buffer_size = buffered_writer::buffer_size;
    static constexpr std::size_t records_per_buffer = buffer_size / sizeof(BlendedIndexEntry);
    // 16 MiB of buffers in all.
    static constexpr std::size_t ring_buffers = 2048;

    // Needs an index that holds no bytes yet; the index, and the reservation when there is one,
    // must outlive the object, and nothing else may use the reservation until the thread has
    // ended (finish() or the destructor). Allocates the ring and starts the thread
    // (std::bad_alloc or std::system_error when that fails).
    explicit index_writer_thread(buffered_writer& index, file_reservation* reservation = nullptr);
    ~index_writer_thread();
    index_writer_thread(const index_writer_thread&) = delete;
    index_writer_thread& operator=(const index_writer_thread&) = delete;

    // The record sink.
    std::size_t room() const { return records_per_buffer - filled_; }
    BlendedIndexEntry* reserve() { return current() + filled_; }
    void commit(std::size_t count);
    io_status write_out();

    // Hands the records of the last buffer to the thread, waits until it has written everything,
    // and returns its first error.
    io_status finish();

  private:
    friend struct writer_thread_probe;  // tests set the state in which the loop waits

    BlendedIndexEntry* current() { return ring_.get() + next_fill_ * records_per_buffer; }
    void run();
    // Writes count of the queued buffers, the lock released meanwhile; false after an error.
    bool write_queued(std::unique_lock<std::mutex>& lock, std::size_t count);
    // How many of the queued buffers fit in the space reserved and not yet written; all of them
    // once nothing is pending.
    std::size_t queued_within_reservation() const;
    void fail(const io_status& status);
    // Queues the current buffer of count records and moves on to the next free one, waiting for
    // one when the ring is full. Returns the thread's first error.
    io_status hand_over(std::size_t records);

    buffered_writer* index_;
    file_reservation* reservation_;    // null, or used by the thread alone
    std::uint64_t bytes_written_ = 0;  // owned by the thread
    std::unique_ptr<BlendedIndexEntry[]> ring_;
    std::size_t next_fill_ = 0;  // the buffer the loop fills; owned by the loop
    std::size_t filled_ = 0;     // records in it so far

    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_: buffers queued_from_ .. queued_from_ + queued_ - 1 (mod ring_buffers)
    // wait for the thread, which writes the first of them; their record counts are in sizes_.
    std::size_t queued_from_ = 0;
    std::size_t queued_ = 0;
    std::vector<std::size_t> sizes_;
    // The loop wakes the thread once this many buffers are queued, or when it waits itself; the
    // thread writes at most this many at a time, 1 MiB.
    static constexpr std::size_t wake_batch = 128;
    bool writer_waiting_ = false;  // the thread waits for buffers
    bool loop_waiting_ = false;    // the loop waits for a free buffer, or for the end
    bool stopping_ = false;        // no more buffers come: write what is queued, then end
    bool abandoning_ = false;      // end at once
    io_status error_ = io_status::success();
    bool failed_ = false;
    // The index's stop before the thread began, which it gets back once the thread has ended,
    // and the destructor's request to stop a write that waits.
    stop_request index_stop_;
    std::atomic<bool> abandon_write_{false};
    std::thread thread_;  // last, so that everything it uses exists before it starts
};

}  // namespace blendindex
