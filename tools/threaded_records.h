// `records --threads N`: the records of a range of the order drawn on several threads, each
// through a cursor of its own, and written to one descriptor as one thread would write them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "blendindex.h"
#include "library_handles.h"
#include "record_stream.h"
#include "thread_count.h"

namespace blendindex::tool {

// The order of a command: the counts' sizes and the library's options, which every cursor copies.
struct record_order final {
    std::span<const std::uint64_t> sizes;
    const blendindex_order_options* options = nullptr;
};

// The sizes of the pieces of work; tests make them small.
struct threaded_layout final {
    std::uint64_t min_slice = min_slice_records;
    // Records per write at an offset: 1 MiB.
    std::size_t block_records = std::size_t{1} << 16;
    // Records per chunk of the one ordered stream: chunk_records_per_dataset a dataset, within
    // [min_chunk_records, max_chunk_records]. Each thread keeps one cursor and seeks it from the
    // end of one of its chunks to the start of its next (0.4 ms at 100,000 datasets, 3 to 11 ms
    // at 10^6) against 6-9 ns a record to draw: 8 MiB up to 32,768 datasets,
    // 25.6 MB at 100,000, 64 MiB from 262,144 on. The ring holds threads + 1 chunks: 40 MiB,
    // 128 MB and 320 MiB on 4 threads.
    std::size_t min_chunk_records = std::size_t{1} << 19;
    std::size_t max_chunk_records = std::size_t{1} << 22;
    std::size_t chunk_records_per_dataset = 16;
    // Below this many records a dataset in a chunk the seeks cost about as much as the threads
    // gain, and the ordered stream stays on one thread: beyond 1,048,576 datasets.
    std::size_t least_chunk_records_per_dataset = 4;

    std::size_t chunk_records(std::size_t datasets) const;
};

// How the records went out.
enum class threaded_path {
    one_thread,  // one cursor, as --threads 1
    at_offsets,  // slices' blocks written with pwrite into a regular file
    in_chunks,   // chunks drawn apart and written in order by this thread
};

// Writes the records [start, stop) of the order to fd, binary or as text, the bytes of one
// thread, on up to threads threads. Binary records into a regular file that is not in append
// mode are drawn in contiguous slices, whose blocks the calling thread writes at their offsets
// from the file's offset, which is left after the last record; any other output (a pipe, a FIFO, a
// terminal, a file in append mode, text) gets chunks drawn apart and written in order by the
// calling thread through a ring of threads + 1 chunks. Tiny ranges, and ordered streams of many
// datasets, stay on one thread. Every failure of any thread ends all of them and comes back here;
// the first one is returned. path, when not null, receives the way taken. at_start, when not
// null, is a cursor over [start, stop) of the order, which the first thread takes instead of
// opening its own.
stream_outcome stream_records_on_threads(const record_order& order, std::uint64_t start,
                                         std::uint64_t stop, unsigned threads, bool text, int fd,
                                         const threaded_layout& layout = {},
                                         threaded_path* path = nullptr,
                                         cursor_handle at_start = nullptr);

}  // namespace blendindex::tool
