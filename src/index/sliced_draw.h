// Drawing the index on several threads: the order cut into contiguous slices, each drawn through a
// cursor of its own and written at its offset of the index file, so that the slices' compute runs
// on as many cores.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/file_ops.h"
#include "base/io_status.h"
#include "progress/progress_bar.h"

namespace blendindex {

// Whether the records of counts can be drawn in slices at no more cost than in one stream: every
// seek of a slice costs O(datasets x log total), except with sizes above 2^52, which reach a
// position by drawing every record before it.
bool slices_pay_off(std::span<const std::uint64_t> counts);

struct sliced_draw_result final {
    enum class fault { none, write, memory };
    fault what = fault::none;
    io_status status = io_status::success();  // the first fault's
};

// How the threads' writes meet the file. Writes of one file take its lock in turn, which costs
// little where a write only copies (ext4); where each write also allocates the file's pages
// (tmpfs) the lock is held most of the time, and threads that wait for it in the system spin and
// sleep in a way that costs more than taking turns at a lock of their own.
enum class slice_writes { at_once, in_turns };

// Draws the total records of the order of counts on `threads` threads (at least 1) into fd, a
// regular file that holds none of them yet, each thread one contiguous slice of about total /
// threads records written at its offset (ops.pwrite) in writes of up to 1 MiB, starting the
// writeback of every 16 MiB it has written (ops.sync_file_range, when not null). The calling
// thread steps progress by the records that all threads have written, and ends every thread soon
// after the bar is stopped, or after the first fault. After a fault the file is trimmed
// (ops.ftruncate) to the records before its first gap, so that it holds the leading records of
// the order as a serial build that failed would. number_sampled receives each dataset's records
// as the slices' selections counted them, for the check of the counts, as a serial build's
// selection counts them. Needs total to be the sum of counts.
sliced_draw_result draw_in_slices(std::span<const std::uint64_t> counts, std::uint64_t total,
                                  unsigned threads, slice_writes writes, int fd,
                                  const file_ops& ops, progress_bar& progress,
                                  std::vector<std::uint64_t>& number_sampled);

}  // namespace blendindex
