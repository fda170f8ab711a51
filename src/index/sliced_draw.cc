#include "index/sliced_draw.h"

#include <fcntl.h>  // sync_file_range
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "base/wide_uint.h"
#include "base/write_signals.h"
#include "format/index_format.h"
#include "order/record_cursor.h"

namespace blendindex {
namespace {

// Records a thread writes at a time: 1 MiB, which costs the page cache less per byte than 8 KiB.
constexpr std::size_t records_per_write = (std::size_t{1} << 20) / sizeof(BlendedIndexEntry);
// A thread starts the writeback of every stretch this long that it has written.
constexpr std::uint64_t writeback_bytes = std::uint64_t{16} << 20;
// How long the calling thread waits between steps of the bar, well below its redraw interval.
constexpr std::chrono::milliseconds stepping_interval{10};

// How long a thread whose writes take turns tries for its turn before it sleeps: a few writes'
// time, so that the turn passes on at once while the writes keep the file busy, and a thread
// that would wait longer (its slice is done, or the others draw) gives its core up.
constexpr std::chrono::microseconds turn_spin{1000};

// The file's turns, handed out in the order that the threads ask for them: a thread whose block
// is drawn takes a ticket and writes when its ticket comes up. A mutex that any waiting thread may
// grab instead let the threads that happened to win keep winning, so that the slices ended up to
// 200 ms apart (of 600 ms at 10^5 datasets) and the last one alone drew while the file stood idle;
// in ticket order the slices advance together, as fast as the file takes their writes.
class write_turns final {
  public:
    // Waits for this thread's turn: tried again and again for turn_spin, then waited for asleep.
    void take() {
        const std::uint64_t ticket = next_ticket_.fetch_add(1, std::memory_order_relaxed);
        const auto give_up = std::chrono::steady_clock::now() + turn_spin;
        while (serving_.load(std::memory_order_acquire) != ticket) {
            if (std::chrono::steady_clock::now() >= give_up) {
                std::unique_lock lock(mutex_);
                passed_.wait(lock,
                             [&] { return serving_.load(std::memory_order_acquire) == ticket; });
                return;
            }
            std::this_thread::yield();
        }
    }
    // Hands the turn to the next ticket.
    void pass() {
        {
            const std::lock_guard lock(mutex_);
            serving_.fetch_add(1, std::memory_order_release);
        }
        passed_.notify_all();
    }

  private:
    std::atomic<std::uint64_t> next_ticket_{0};
    std::atomic<std::uint64_t> serving_{0};
    std::mutex mutex_;  // for the sleepers' waits
    std::condition_variable passed_;
};

// What the threads share.
struct shared_state final {
    std::atomic<std::uint64_t> records_written{0};  // by all threads; read for the bar only
    std::atomic<bool> stopping{false};              // a fault or the stopped bar ends every thread
    write_turns turns;                              // when the writes take turns
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex.
    std::size_t finished = 0;
    sliced_draw_result first_fault;
    std::vector<std::uint64_t> number_sampled;

    void fail(sliced_draw_result::fault what, io_status status) {
        {
            const std::lock_guard lock(mutex);
            if (first_fault.what == sliced_draw_result::fault::none) first_fault = {what, status};
        }
        stopping.store(true, std::memory_order_relaxed);
    }
};

// Records [start, stop) of the order, and how many of them from start on are written: set by
// its thread, read once the thread has ended.
struct slice final {
    std::uint64_t start = 0;
    std::uint64_t stop = 0;
    std::uint64_t written = 0;
};

// A regular file's write: again after a partial write or EINTR, until all is written or one fails.
io_status write_fully_at(int fd, const file_ops& ops, const void* data, std::size_t size,
                         std::uint64_t offset) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ops.pwrite(fd, at, size, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) continue;
            return io_status::from_errno(errno);
        }
        if (written == 0) return io_status::write_zero();
        at += written;
        size -= static_cast<std::size_t>(written);
        offset += static_cast<std::uint64_t>(written);
    }
    return io_status::success();
}

void draw_slice(std::span<const std::uint64_t> counts, slice& part, slice_writes writes, int fd,
                const file_ops& ops, shared_state& shared) {
    // As the writer thread does: a reader that leaves or a file size limit fails the build.
    write_signal_guard guard;
    try {
        const std::unique_ptr<BlendedIndexEntry[]> records(
            new BlendedIndexEntry[records_per_write]);
        const std::unique_ptr<record_cursor> cursor =
            record_cursor::open(counts, part.start, part.stop).cursor;
        // Each dataset's records of the slice are what its selection counts from the start to the
        // end, as a serial build's are: counting them as they are written took a random access
        // a record into counters of 8 bytes a dataset, which at 10^6 datasets missed the caches.
        std::vector<std::uint64_t> before;
        if (cursor != nullptr) {
            const std::span<const std::uint64_t> at_start = cursor->number_sampled();
            before.assign(at_start.begin(), at_start.end());
        }
        std::uint64_t written_back = part.start * sizeof(BlendedIndexEntry);
        while (cursor != nullptr && !shared.stopping.load(std::memory_order_relaxed)) {
            const record_cursor::filled filled = cursor->fill(records.get(), records_per_write);
            if (filled.error) {
                shared.fail(sliced_draw_result::fault::memory, io_status::from_errno(ENOMEM));
                break;
            }
            if (filled.written == 0) break;
            if constexpr (std::endian::native == std::endian::big) {
                for (std::size_t i = 0; i < filled.written; ++i) {
                    records[i] = {to_little_endian(records[i].dataset_index),
                                  to_little_endian(records[i].sample_index)};
                }
            }
            const std::uint64_t offset = (part.start + part.written) * sizeof(BlendedIndexEntry);
            const std::size_t bytes = filled.written * sizeof(BlendedIndexEntry);
            if (writes == slice_writes::in_turns) shared.turns.take();
            io_status status = write_fully_at(fd, ops, records.get(), bytes, offset);
            if (writes == slice_writes::in_turns) shared.turns.pass();
            if (!status.ok()) {
                guard.note_failed_write(status.error_number());
                shared.fail(sliced_draw_result::fault::write, status);
                break;
            }
            part.written += filled.written;
            shared.records_written.fetch_add(filled.written, std::memory_order_relaxed);
            const std::uint64_t end = offset + bytes;
            if (ops.sync_file_range != nullptr && end - written_back >= writeback_bytes) {
                (void)ops.sync_file_range(fd, static_cast<off_t>(written_back),
                                          static_cast<off_t>(end - written_back),
                                          SYNC_FILE_RANGE_WRITE);
                written_back = end;
            }
        }
        if (cursor != nullptr) {
            const std::span<const std::uint64_t> at_end = cursor->number_sampled();
            const std::lock_guard lock(shared.mutex);
            for (std::size_t d = 0; d < counts.size(); ++d) {
                shared.number_sampled[d] += at_end[d] - before[d];
            }
        }
    } catch (const std::bad_alloc&) {
        shared.fail(sliced_draw_result::fault::memory, io_status::from_errno(ENOMEM));
    }
    {
        const std::lock_guard lock(shared.mutex);
        ++shared.finished;
    }
    shared.changed.notify_all();
}

// The threads of the slices, stopped and joined when it goes, also when the bar's sink throws
// while they run.
class slice_threads final {
  public:
    explicit slice_threads(shared_state& shared) : shared_(&shared) {}
    ~slice_threads() {
        shared_->stopping.store(true, std::memory_order_relaxed);
        join();
    }
    slice_threads(const slice_threads&) = delete;
    slice_threads& operator=(const slice_threads&) = delete;

    std::vector<std::thread>& threads() { return threads_; }
    void join() {
        for (std::thread& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }

  private:
    shared_state* shared_;
    std::vector<std::thread> threads_;
};

// Steps the bar up to `to` records, as a loop that drew them would: a step, then the steps handed
// out without a clock reading, as far as they go.
void step_to(progress_bar& progress, std::uint64_t& stepped, std::uint64_t to) {
    while (stepped < to) {
        if (!progress.next()) return;
        ++stepped;
        const std::uint64_t more = progress.take_unchecked();
        if (more > to - stepped) {
            progress.give_back(more - (to - stepped));
            stepped = to;
        } else {
            stepped += more;
        }
    }
}

}  // namespace

bool slices_pay_off(std::span<const std::uint64_t> counts) {
    constexpr std::uint64_t largest_seekable = std::uint64_t{1} << 52;
    return std::all_of(counts.begin(), counts.end(),
                       [](std::uint64_t count) { return count <= largest_seekable; });
}

sliced_draw_result draw_in_slices(std::span<const std::uint64_t> counts, std::uint64_t total,
                                  unsigned threads, slice_writes writes, int fd,
                                  const file_ops& ops, progress_bar& progress,
                                  std::vector<std::uint64_t>& number_sampled) {
    // A thread costs its cursor and its counters, so none has less than one write to do.
    const std::uint64_t useful = std::max<std::uint64_t>(1, total / records_per_write);
    threads = static_cast<unsigned>(std::clamp<std::uint64_t>(threads, 1, useful));
    shared_state shared;
    std::vector<slice> slices(threads);
    slice_threads running(shared);
    std::vector<std::thread>& workers = running.threads();
    try {
        shared.number_sampled.assign(counts.size(), 0);
        workers.reserve(threads);
    } catch (const std::bad_alloc&) {
        return {sliced_draw_result::fault::memory, io_status::from_errno(ENOMEM)};
    }
    for (unsigned i = 0; i < threads; ++i) {
        slices[i].start = static_cast<std::uint64_t>(wide_uint{total} * i / threads);
        slices[i].stop = static_cast<std::uint64_t>(wide_uint{total} * (i + 1) / threads);
    }
    for (slice& part : slices) {
        try {
            workers.emplace_back(draw_slice, counts, std::ref(part), writes, fd, std::cref(ops),
                                 std::ref(shared));
        } catch (const std::system_error& error) {
            shared.fail(sliced_draw_result::fault::memory,
                        io_status::from_errno(error.code().value()));
            break;
        }
    }

    // This thread steps the bar by what all have written, and reads the stop from it.
    std::uint64_t stepped = 0;
    for (;;) {
        std::unique_lock lock(shared.mutex);
        shared.changed.wait_for(lock, stepping_interval,
                                [&] { return shared.finished == workers.size(); });
        const bool all_finished = shared.finished == workers.size();
        lock.unlock();
        step_to(progress, stepped, shared.records_written.load(std::memory_order_relaxed));
        if (progress.stopped()) shared.stopping.store(true, std::memory_order_relaxed);
        if (all_finished) break;
    }
    running.join();

    sliced_draw_result result = shared.first_fault;
    std::uint64_t leading = 0;  // records before the first gap
    for (const slice& part : slices) {
        leading += part.written;
        if (part.written < part.stop - part.start) break;
    }
    if (leading == total && result.what == sliced_draw_result::fault::none) {
        // Past the last record, as a serial loop leaves the bar.
        (void)progress.next();
    } else if (ops.ftruncate != nullptr) {
        (void)ops.ftruncate(fd, static_cast<off_t>(leading * sizeof(BlendedIndexEntry)));
    }
    // The descriptor's offset ends where a serial build's would, after the leading records, so
    // that whatever trims the file to it keeps them.
    (void)::lseek(fd, static_cast<off_t>(leading * sizeof(BlendedIndexEntry)), SEEK_SET);
    number_sampled = std::move(shared.number_sampled);
    return result;
}

}  // namespace blendindex
