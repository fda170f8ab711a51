#include "index_verifier.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <vector>

#include "library_handles.h"
#include "record_bytes.h"
#include "record_file.h"
#include "thread_group.h"

namespace blendindex::tool {
namespace {

// The first record of two blocks of as many records that differs; the blocks differ somewhere.
std::size_t first_difference(const unsigned char* drawn, const unsigned char* read,
                             std::size_t records) {
    std::size_t i = 0;
    while (i + 1 < records &&
           std::memcmp(drawn + i * record_bytes, read + i * record_bytes, record_bytes) == 0) {
        ++i;
    }
    return i;
}

// What a slice of the file holds wrong first: a record that differs from the order, a read that
// failed or came short, and the position where it is.
struct slice_fault final {
    std::uint64_t position = 0;
    std::string text;
};

// Compares the records [from, to) of the file with the order, a block at a time. go_on hears the
// position of each block before it is drawn, and of the end, and stops the slice by returning
// false.
std::optional<slice_fault> check_slice(const index_view& index, record_range slice,
                                       std::size_t block_records,
                                       const std::function<bool(std::uint64_t)>& go_on) {
    blendindex_cursor* opened = nullptr;
    library_message message;
    if (blendindex_cursor_open(index.counts.data(), index.counts.size(), slice.start, slice.stop,
                               nullptr, &opened, message.text, library_message::capacity,
                               nullptr) != BLENDINDEX_OK) {
        return slice_fault{slice.start, index.bin_path + ": " + message.str()};
    }
    const cursor_handle cursor(opened);
    std::vector<std::uint64_t> drawn(2 * block_records);
    std::vector<unsigned char> read(block_records * record_bytes);
    std::uint64_t position = slice.start;
    for (;;) {
        if (!go_on(position)) return std::nullopt;
        std::size_t filled = 0;
        if (blendindex_cursor_fill(cursor.get(), drawn.data(), block_records, &filled) !=
            BLENDINDEX_OK) {
            return slice_fault{position, index.bin_path +
                                             ": not enough memory to draw the records of " +
                                             std::to_string(index.counts.size()) + " datasets"};
        }
        if (filled == 0) return std::nullopt;
        // The cursor's values in the file's byte order are the bytes the file must hold.
        to_file_byte_order(std::span<std::uint64_t>(drawn.data(), 2 * filled));
        const std::size_t bytes = filled * record_bytes;
        const read_outcome got =
            read_fully_at(index.fd, position * record_bytes, read.data(), bytes);
        const auto* expected = reinterpret_cast<const unsigned char*>(drawn.data());
        const std::size_t whole = got.bytes / record_bytes;
        if (std::memcmp(expected, read.data(), whole * record_bytes) != 0) {
            const std::size_t i = first_difference(expected, read.data(), whole);
            const unsigned char* want = expected + i * record_bytes;
            const unsigned char* found = read.data() + i * record_bytes;
            return slice_fault{position + i,
                               record_fault(index.bin_path, position + i,
                                            record_text(file_value(want), file_value(want + 8)),
                                            record_text(file_value(found), file_value(found + 8)))};
        }
        if (got.error) {
            return slice_fault{position + whole, index.bin_path + ": record " +
                                                     std::to_string(position + whole) +
                                                     ": cannot read: " + *got.error};
        }
        if (got.bytes < bytes) {
            return slice_fault{position + whole,
                               changed_file_fault(index.bin_path, index.total, position + whole)};
        }
        position += filled;
    }
}

// How often the calling thread shows the progress of the threads: as often as the bar redraws.
constexpr auto progress_interval = std::chrono::milliseconds(40);

// The slices checked on threads of their own while this thread shows their progress. A slice
// that starts past a fault that another has found stops: the first fault of the file is in a
// slice before it.
std::optional<std::string> check_slices(const index_view& index, pass_progress& progress,
                                        const std::vector<record_range>& slices,
                                        std::size_t block_records) {
    std::atomic<std::uint64_t> checked{0};
    std::atomic<std::uint64_t> earliest_fault{UINT64_MAX};
    std::vector<std::optional<slice_fault>> faults(slices.size());
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t finished_count = 0;
    const auto check = [&](std::size_t i) {
        std::uint64_t counted = slices[i].start;
        const auto go_on = [&](std::uint64_t position) {
            checked.fetch_add(position - counted, std::memory_order_relaxed);
            counted = position;
            return position < earliest_fault.load(std::memory_order_relaxed);
        };
        try {
            faults[i] = check_slice(index, slices[i], block_records, go_on);
        } catch (const std::bad_alloc&) {
            faults[i] = slice_fault{slices[i].start,
                                    index.bin_path + ": not enough memory to check the records"};
        }
        if (faults[i]) {
            std::uint64_t earliest = earliest_fault.load(std::memory_order_relaxed);
            while (faults[i]->position < earliest &&
                   !earliest_fault.compare_exchange_weak(earliest, faults[i]->position,
                                                         std::memory_order_relaxed)) {
            }
        }
        {
            const std::lock_guard lock(mutex);
            ++finished_count;
        }
        finished.notify_one();
    };
    std::optional<std::string> not_started;
    {
        thread_group threads;
        std::size_t started = 0;
        for (; started < slices.size(); ++started) {
            std::string error;
            if (!threads.start([&, started] { check(started); }, error)) {
                not_started = index.bin_path + ": cannot start a thread: " + error;
                earliest_fault.store(0, std::memory_order_relaxed);
                break;
            }
        }
        std::unique_lock lock(mutex);
        while (!finished.wait_for(lock, progress_interval,
                                  [&] { return finished_count == started; })) {
            progress.update(checked.load(std::memory_order_relaxed));
        }
    }
    if (not_started) return not_started;
    // Every record that the threads compared, the whole file when none found a fault.
    progress.update(checked.load(std::memory_order_relaxed));
    const slice_fault* first = nullptr;
    for (const std::optional<slice_fault>& fault : faults) {
        if (fault && (first == nullptr || fault->position < first->position)) first = &*fault;
    }
    if (first != nullptr) return first->text;
    progress.finish();
    return std::nullopt;
}

}  // namespace

std::optional<std::string> check_records(const index_view& index, pass_progress& progress,
                                         std::size_t block_records) {
    const auto go_on = [&](std::uint64_t position) {
        progress.update(position);
        return true;
    };
    if (std::optional<slice_fault> fault =
            check_slice(index, record_range{0, index.total}, block_records, go_on)) {
        return fault->text;
    }
    progress.finish();
    return std::nullopt;
}

std::optional<std::string> check_records_on_threads(const index_view& index,
                                                    pass_progress& progress, unsigned threads,
                                                    std::size_t block_records,
                                                    std::uint64_t min_slice) {
    const std::vector<record_range> slices =
        slices_for_threads(0, index.total, threads, min_slice);
    if (slices.size() == 1) return check_records(index, progress, block_records);
    return check_slices(index, progress, slices, block_records);
}

}  // namespace blendindex::tool
