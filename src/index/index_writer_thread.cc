#include "index/index_writer_thread.h"

#include <algorithm>
#include <bit>

#include "base/write_signals.h"

namespace blendindex {

index_writer_thread::index_writer_thread(buffered_writer& index, file_reservation* reservation)
    : index_(&index),
      reservation_(reservation),
      ring_(new BlendedIndexEntry[ring_buffers * records_per_buffer]),
      sizes_(ring_buffers, 0),
      index_stop_(index.watched()) {
    index.watch(stop_request{index_stop_.cancel, &abandon_write_});
    thread_ = std::thread([this] { run(); });
}

index_writer_thread::~index_writer_thread() {
    {
        const std::lock_guard lock(mutex_);
        abandoning_ = true;
    }
    abandon_write_.store(true, std::memory_order_relaxed);
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    index_->watch(index_stop_);
}

void index_writer_thread::commit(std::size_t count) {
    if constexpr (std::endian::native == std::endian::big) {
        BlendedIndexEntry* const records = reserve();
        for (std::size_t i = 0; i < count; ++i) {
            records[i] = {to_little_endian(records[i].dataset_index),
                          to_little_endian(records[i].sample_index)};
        }
    }
    filled_ += count;
}

io_status index_writer_thread::write_out() { return hand_over(filled_); }

io_status index_writer_thread::hand_over(std::size_t records) {
    std::unique_lock lock(mutex_);
    if (failed_) return error_;
    sizes_[next_fill_] = records;
    ++queued_;
    // Waking the thread costs a system call, so it is woken only once a batch is queued.
    static_assert(ring_buffers >= wake_batch, "a full ring wakes the thread");
    if (writer_waiting_ && queued_ >= wake_batch) changed_.notify_all();
    if (queued_ == ring_buffers) {
        // Every buffer is queued: the next one is free once the thread has written it.
        loop_waiting_ = true;
        changed_.wait(lock, [&] { return queued_ < ring_buffers || failed_; });
        loop_waiting_ = false;
        if (failed_) return error_;
    }
    next_fill_ = (next_fill_ + 1) % ring_buffers;
    filled_ = 0;
    return io_status::success();
}

io_status index_writer_thread::finish() {
    std::unique_lock lock(mutex_);
    if (!failed_ && filled_ > 0) {
        sizes_[next_fill_] = filled_;
        ++queued_;
        filled_ = 0;
    }
    stopping_ = true;
    loop_waiting_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return queued_ == 0 || failed_; });
    loop_waiting_ = false;
    lock.unlock();
    thread_.join();
    index_->watch(index_stop_);
    return failed_ ? error_ : io_status::success();
}

void index_writer_thread::run() {
    // A reader of the index that leaves, or a file size limit, must fail the build, not kill the
    // host: the guard holds the signals off in this thread as the build's own guard does in its.
    write_signal_guard guard;
    std::unique_lock lock(mutex_);
    for (;;) {
        const bool reserving = reservation_ != nullptr && reservation_->pending();
        if (reserving) {
            lock.unlock();
            const io_status status = reservation_->reserve_part();
            lock.lock();
            if (!status.ok()) {
                guard.note_failed_write(status.error_number());
                fail(status);
                return;
            }
        } else {
            writer_waiting_ = true;
            // A waiting loop calls for the buffers queued so far, but once they are written this
            // thread goes on waiting until the loop has taken the lock and cleared loop_waiting_:
            // a predicate that held without a buffer queued would keep the lock from it.
            changed_.wait(lock, [&] {
                return queued_ >= wake_batch || (loop_waiting_ && queued_ > 0) || stopping_ ||
                       abandoning_;
            });
            writer_waiting_ = false;
        }
        if (abandoning_) return;
        if (queued_ == 0) {
            if (stopping_ && !reserving) return;
            continue;
        }
        // The reservation runs ahead of the writes, so that where it costs little (ext4) it is
        // whole long before the writes reach its end, and a disk too small fails it early: between
        // its parts the thread writes only once half the ring is queued or the loop waits.
        if (reserving && queued_ < ring_buffers / 2 && !loop_waiting_) continue;
        // Between the parts of a reservation what is queued goes out as far as the space reserved
        // reaches, so that a disk too small fails the reservation, never a write; otherwise a
        // batch.
        const std::size_t count =
            reserving ? queued_within_reservation() : std::min(queued_, wake_batch);
        if (count == 0) continue;
        if (!write_queued(lock, count)) {
            guard.note_failed_write(error_.error_number());
            return;
        }
        if (loop_waiting_) changed_.notify_all();
        if (abandoning_) return;
    }
}

bool index_writer_thread::write_queued(std::unique_lock<std::mutex>& lock, std::size_t count) {
    // The buffers are written without the lock, in the order they were filled; full buffers that
    // follow each other in the ring are one run of records, written at once, up to a batch.
    const std::size_t first = queued_from_;
    lock.unlock();
    io_status status = io_status::success();
    std::size_t written = 0;
    while (written < count && status.ok()) {
        const std::size_t buffer = (first + written) % ring_buffers;
        std::size_t run = 1;
        while (written + run < count && run < wake_batch && buffer + run < ring_buffers &&
               sizes_[buffer + run - 1] == records_per_buffer) {
            ++run;
        }
        std::size_t records = 0;
        for (std::size_t b = buffer; b < buffer + run; ++b) records += sizes_[b];
        status = index_->write_through(ring_.get() + buffer * records_per_buffer,
                                       records * sizeof(BlendedIndexEntry));
        if (status.ok()) {
            written += run;
            bytes_written_ += records * sizeof(BlendedIndexEntry);
        }
    }
    lock.lock();
    queued_from_ = (queued_from_ + written) % ring_buffers;
    queued_ -= written;
    if (!status.ok()) fail(status);
    return status.ok();
}

std::size_t index_writer_thread::queued_within_reservation() const {
    if (!reservation_->pending()) return queued_;
    std::uint64_t room = reservation_->reserved() - bytes_written_;
    std::size_t count = 0;
    while (count < queued_) {
        const std::uint64_t bytes =
            sizes_[(queued_from_ + count) % ring_buffers] * sizeof(BlendedIndexEntry);
        if (bytes > room) break;
        room -= bytes;
        ++count;
    }
    return count;
}

void index_writer_thread::fail(const io_status& status) {
    error_ = status;
    failed_ = true;
    changed_.notify_all();
}

}  // namespace blendindex
