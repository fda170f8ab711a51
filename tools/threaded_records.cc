#include "threaded_records.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "library_handles.h"
#include "record_bytes.h"
#include "system_error.h"
#include "thread_group.h"

namespace blendindex::tool {
namespace {

stream_outcome failure(std::string text) { return {stream_outcome::end::failed, std::move(text)}; }

// A cursor over [from, to), or the library's message.
cursor_handle open_cursor(const record_order& order, std::uint64_t from, std::uint64_t to,
                          std::string& error) {
    blendindex_cursor* opened = nullptr;
    library_message message;
    if (blendindex_cursor_open(order.sizes.data(), order.sizes.size(), from, to, order.options,
                               &opened, message.text, library_message::capacity,
                               nullptr) != BLENDINDEX_OK) {
        error = message.str();
    }
    return cursor_handle(opened);
}

// Blocks of records this large or larger are mapped on their own and asked for huge pages.
constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

// Releases a block of records as uninitialized_records made it.
struct records_release final {
    std::size_t mapped_bytes = 0;  // 0 for a block of operator new
    void operator()(std::uint64_t* records) const noexcept {
        if (mapped_bytes != 0) {
            (void)::munmap(records, mapped_bytes);
        } else {
            delete[] records;
        }
    }
};
using record_block = std::unique_ptr<std::uint64_t[], records_release>;

// Room for count records that the cursor fills: not zeroed first, so that each page is first
// touched by the thread that draws into it, on its own core. A chunk of the ordered stream (8 to
// 64 MiB) is mapped with the advice to take huge pages, which many systems give on advice only: in
// pages of 4 KiB the first touch of the ring took a fault every 4 KiB, and `records` on 4 threads
// took 0.25 s instead of 0.22 at 10^5 datasets, 0.36 s instead of 0.30 at 10^6. Where the advice
// is refused the block serves the same.
record_block uninitialized_records(std::size_t count) {
    const std::size_t bytes = 2 * count * sizeof(std::uint64_t);
    if (bytes < huge_page_bytes) {
        return record_block(new std::uint64_t[2 * count], records_release{});
    }
    void* const block =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    (void)::madvise(block, bytes, MADV_HUGEPAGE);
    return record_block(static_cast<std::uint64_t*>(block), records_release{bytes});
}

const char* const no_memory_to_draw = "not enough memory to draw the records";

// The first failure of any thread, which stops the others at their next block or wait.
class shared_failure final {
  public:
    void fail(stream_outcome outcome) {
        {
            const std::lock_guard lock(mutex);
            if (!first_) first_ = std::move(outcome);
            stopped_.store(true, std::memory_order_relaxed);
        }
        changed.notify_all();
    }
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
    stream_outcome outcome() {
        const std::lock_guard lock(mutex);
        return first_.value_or(stream_outcome{});
    }

    // Threads that wait for each other wait on this mutex and this condition, so that a failure
    // wakes them too.
    std::mutex mutex;
    std::condition_variable changed;

  private:
    std::optional<stream_outcome> first_;
    std::atomic<bool> stopped_{false};
};

// A job's body, with whatever it throws (a lack of memory for its lines, say) turned into the
// failure that ends every thread.
template <typename Job>
void guarded(shared_failure& failed, Job&& job) {
    try {
        job();
    } catch (const std::bad_alloc&) {
        failed.fail(failure(no_memory_to_draw));
    } catch (const std::exception& error) {
        failed.fail(failure(error.what()));
    }
}

// Where the bytes of a regular file's records go: the file's offset now, unless the file appends
// every write at its end (pwrite then ignores the offset) or has no offset.
std::optional<off_t> regular_file_offset(int fd) {
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_APPEND) != 0) return std::nullopt;
    const off_t offset = ::lseek(fd, 0, SEEK_CUR);
    if (offset < 0) return std::nullopt;
    return offset;
}

// Whether records bytes from offset have offsets that off_t holds; a longer stream is written in
// order, where the file system's own limit fails it.
bool offsets_hold(off_t offset, std::uint64_t records) {
    const std::uint64_t room = static_cast<std::uint64_t>(INT64_MAX - offset);
    return records <= room / record_bytes;
}

// A block of a slice, drawn into one of its thread's buffers and waiting for the writer.
struct drawn_block final {
    std::size_t buffer = 0;
    off_t at = 0;
    std::size_t bytes = 0;
};

// Blocks of 1 MiB a thread may have drawn ahead of the writer: a ring of 16 MiB at 4 threads.
constexpr std::size_t blocks_per_thread = 4;

// Each slice drawn by a thread of its own into blocks that the calling thread writes at their
// offsets from base, in whatever order they come. One writer, because the writes into one file
// take its lock in turn anyway: several threads writing at once only wait for each other (three
// times the system time on tmpfs, for no gain).
stream_outcome write_at_offsets(const record_order& order, std::uint64_t start,
                                const std::vector<record_range>& slices, int fd, off_t base,
                                const threaded_layout& layout, cursor_handle& at_start) {
    shared_failure failed;
    std::vector<record_block> buffers(slices.size() * blocks_per_thread);
    for (auto& buffer : buffers) buffer = uninitialized_records(layout.block_records);
    // Guarded by failed.mutex, as is the count of threads still drawing; reserved whole, so
    // that no thread allocates under the lock.
    std::vector<std::vector<std::size_t>> free_buffers(slices.size());
    for (std::size_t i = 0; i < slices.size(); ++i) {
        free_buffers[i].reserve(blocks_per_thread);
        for (std::size_t b = 0; b < blocks_per_thread; ++b) {
            free_buffers[i].push_back(i * blocks_per_thread + b);
        }
    }
    std::vector<drawn_block> ready;
    ready.reserve(buffers.size());
    std::size_t drawing = slices.size();

    const auto draw_slice = [&](std::size_t i) {
        std::string error;
        const cursor_handle cursor =
            i == 0 && at_start ? std::move(at_start)
                               : open_cursor(order, slices[i].start, slices[i].stop, error);
        if (!cursor) return failed.fail(failure(error));
        for (std::uint64_t position = slices[i].start;;) {
            std::size_t b = 0;
            {
                std::unique_lock lock(failed.mutex);
                failed.changed.wait(lock,
                                     [&] { return failed.stopped() || !free_buffers[i].empty(); });
                if (failed.stopped()) return;
                b = free_buffers[i].back();
                free_buffers[i].pop_back();
            }
            std::size_t filled = 0;
            // The slice's own stop: the first slice's cursor may reach to the end of the range.
            const std::size_t wanted = static_cast<std::size_t>(
                std::min<std::uint64_t>(layout.block_records, slices[i].stop - position));
            if (blendindex_cursor_fill(cursor.get(), buffers[b].get(), wanted, &filled) !=
                BLENDINDEX_OK) {
                return failed.fail(failure(no_memory_to_draw));
            }
            if (filled == 0) return;
            std::string unused;
            const std::string_view bytes = output_bytes(
                std::span<std::uint64_t>(buffers[b].get(), 2 * filled), false, unused);
            const off_t at = base + static_cast<off_t>((position - start) * record_bytes);
            {
                const std::lock_guard lock(failed.mutex);
                ready.push_back({b, at, bytes.size()});
            }
            failed.changed.notify_all();
            position += filled;
        }
    };
    const auto done_drawing = [&] {
        {
            const std::lock_guard lock(failed.mutex);
            --drawing;
        }
        failed.changed.notify_all();
    };
    thread_group threads;
    for (std::size_t i = 0; i < slices.size(); ++i) {
        std::string error;
        if (!threads.start(
                [&, i] {
                    guarded(failed, [&] { draw_slice(i); });
                    done_drawing();
                },
                error)) {
            failed.fail(failure("cannot start a thread: " + error));
            break;
        }
    }
    for (;;) {
        drawn_block block;
        {
            std::unique_lock lock(failed.mutex);
            failed.changed.wait(
                lock, [&] { return failed.stopped() || !ready.empty() || drawing == 0; });
            if (failed.stopped() || ready.empty()) break;
            // The oldest first, so that the file fills from its slices' starts on.
            block = ready.front();
            ready.erase(ready.begin());
        }
        stream_outcome written = write_all(
            fd,
            std::string_view(reinterpret_cast<const char*>(buffers[block.buffer].get()),
                             block.bytes),
            block.at);
        if (written.how != stream_outcome::end::written) {
            failed.fail(std::move(written));
            break;
        }
        {
            const std::lock_guard lock(failed.mutex);
            free_buffers[block.buffer / blocks_per_thread].push_back(block.buffer);
        }
        failed.changed.notify_all();
    }
    threads.join();
    stream_outcome outcome = failed.outcome();
    if (outcome.how != stream_outcome::end::written) return outcome;
    // The file's offset ends where one stream's would, after the last record, for whatever the
    // shell writes next into the same file.
    const off_t end = base + static_cast<off_t>((slices.back().stop - start) * record_bytes);
    if (::lseek(fd, end, SEEK_SET) < 0) return failure(system_error_text(errno));
    return {};
}

// One chunk of the ordered stream in the ring: drawn by its thread, then written by the writer.
struct chunk_slot final {
    static constexpr std::uint64_t none = UINT64_MAX;
    record_block records;
    std::string lines;
    std::string_view bytes;
    std::uint64_t accepts = none;  // the chunk that may be drawn into it next
    std::uint64_t ready = none;    // the chunk that it holds, drawn and not yet written
};

// Chunk k of [start, stop) drawn by thread k mod threads into slot k mod (threads + 1), and
// written in order by the calling thread, which waits for each chunk in turn.
stream_outcome write_in_chunks(const record_order& order, std::uint64_t start, std::uint64_t stop,
                               unsigned thread_count, bool text, int fd,
                               const threaded_layout& layout, cursor_handle& at_start) {
    const std::uint64_t chunk = layout.chunk_records(order.sizes.size());
    const std::uint64_t chunks = (stop - start + chunk - 1) / chunk;
    std::vector<chunk_slot> slots(thread_count + 1);
    for (std::size_t s = 0; s < slots.size(); ++s) {
        slots[s].records = uninitialized_records(chunk);
        slots[s].accepts = s;
    }
    shared_failure failed;
    const auto draw_chunks = [&](unsigned t) {
        // The first thread's first chunk starts where the caller's cursor stands.
        cursor_handle cursor = t == 0 ? std::move(at_start) : nullptr;
        for (std::uint64_t k = t; k < chunks; k += thread_count) {
            chunk_slot& slot = slots[k % slots.size()];
            {
                std::unique_lock lock(failed.mutex);
                failed.changed.wait(lock, [&] { return failed.stopped() || slot.accepts == k; });
                if (failed.stopped()) return;
            }
            const std::uint64_t from = start + k * chunk;
            const std::uint64_t to = std::min(stop, from + chunk);
            if (!cursor) {
                std::string error;
                cursor = open_cursor(order, from, stop, error);
                if (!cursor) return failed.fail(failure(error));
            } else if (blendindex_cursor_position(cursor.get()) != from &&
                       blendindex_cursor_seek(cursor.get(), from) != BLENDINDEX_OK) {
                // The thread's one cursor moves on to its next chunk in the memory it holds,
                // which with many datasets is most of what an opening costs; from is below the
                // stop, so only a lack of memory fails it.
                return failed.fail(failure(no_memory_to_draw));
            }
            std::size_t filled = 0;
            if (blendindex_cursor_fill(cursor.get(), slot.records.get(), to - from, &filled) !=
                BLENDINDEX_OK) {
                return failed.fail(failure(no_memory_to_draw));
            }
            slot.bytes =
                output_bytes(std::span<std::uint64_t>(slot.records.get(), 2 * filled), text,
                             slot.lines);
            {
                const std::lock_guard lock(failed.mutex);
                slot.ready = k;
            }
            failed.changed.notify_all();
        }
    };
    thread_group threads;
    for (unsigned t = 0; t < thread_count && t < chunks; ++t) {
        std::string error;
        if (!threads.start([&, t] { guarded(failed, [&] { draw_chunks(t); }); }, error)) {
            failed.fail(failure("cannot start a thread: " + error));
            break;
        }
    }
    for (std::uint64_t k = 0; k < chunks; ++k) {
        chunk_slot& slot = slots[k % slots.size()];
        {
            std::unique_lock lock(failed.mutex);
            failed.changed.wait(lock, [&] { return failed.stopped() || slot.ready == k; });
            if (failed.stopped()) break;
        }
        stream_outcome written = write_all(fd, slot.bytes);
        if (written.how != stream_outcome::end::written) {
            failed.fail(std::move(written));
            break;
        }
        {
            const std::lock_guard lock(failed.mutex);
            slot.ready = chunk_slot::none;
            slot.accepts = k + slots.size();
        }
        failed.changed.notify_all();
    }
    threads.join();
    return failed.outcome();
}

stream_outcome on_one_thread(const record_order& order, std::uint64_t start, std::uint64_t stop,
                             bool text, int fd, cursor_handle& at_start) {
    std::string error;
    const cursor_handle cursor =
        at_start ? std::move(at_start) : open_cursor(order, start, stop, error);
    if (!cursor) return failure(error);
    return stream_records(cursor.get(), text, fd);
}

}  // namespace

std::size_t threaded_layout::chunk_records(std::size_t datasets) const {
    const std::size_t wanted =
        datasets > max_chunk_records / chunk_records_per_dataset
            ? max_chunk_records
            : datasets * chunk_records_per_dataset;
    return std::clamp(wanted, min_chunk_records, max_chunk_records);
}

stream_outcome stream_records_on_threads(const record_order& order, std::uint64_t start,
                                         std::uint64_t stop, unsigned threads, bool text, int fd,
                                         const threaded_layout& layout, threaded_path* path,
                                         cursor_handle at_start) {
    threaded_path taken = threaded_path::one_thread;
    const std::vector<record_range> slices =
        slices_for_threads(start, stop, threads, layout.min_slice);
    const std::optional<off_t> offset = text ? std::nullopt : regular_file_offset(fd);
    if (slices.size() > 1 && offset && offsets_hold(*offset, stop - start)) {
        taken = threaded_path::at_offsets;
    } else if (slices.size() > 1 &&
               layout.chunk_records(order.sizes.size()) / layout.least_chunk_records_per_dataset >=
                   order.sizes.size()) {
        taken = threaded_path::in_chunks;
    }
    if (path != nullptr) *path = taken;
    try {
        switch (taken) {
            case threaded_path::one_thread:
                return on_one_thread(order, start, stop, text, fd, at_start);
            case threaded_path::at_offsets: {
                const ignored_write_signals signals;
                return write_at_offsets(order, start, slices, fd, *offset, layout, at_start);
            }
            case threaded_path::in_chunks: {
                const ignored_write_signals signals;
                return write_in_chunks(order, start, stop, static_cast<unsigned>(slices.size()),
                                       text, fd, layout, at_start);
            }
        }
    } catch (const std::bad_alloc&) {
        // The blocks and the ring, allocated before any thread starts.
        return failure("not enough memory for the blocks of " + std::to_string(slices.size()) +
                       " threads");
    }
    return {};
}

}  // namespace blendindex::tool
