// Writing records of the blended order to a descriptor (standard output for `records`): the
// index file's 16-byte records or "d j" lines, a block at a time.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "blendindex.h"

namespace blendindex::tool {

// How a stream of records ended.
struct stream_outcome final {
    enum class end {
        written,      // every record up to the cursor's stop
        reader_gone,  // the descriptor is a pipe whose reader has closed it (EPIPE)
        failed,       // error says why
    };
    end how = end::written;
    std::string error;  // "No space left on device (os error 28)"
};

// SIGPIPE and SIGXFSZ ignored while it lives (for the whole process), and the dispositions before
// it put back after, so that a write that raises either fails with EPIPE or EFBIG instead.
class ignored_write_signals final {
  public:
    ignored_write_signals();
    ~ignored_write_signals();
    ignored_write_signals(const ignored_write_signals&) = delete;
    ignored_write_signals& operator=(const ignored_write_signals&) = delete;

  private:
    struct sigaction old_pipe_ {};
    struct sigaction old_file_size_ {};
};

// Records per fill and write: 256 KiB of the binary form, large enough that the system calls
// cost little beside the drawing, small enough to stay in the cache.
inline constexpr std::size_t stream_batch_records = 16384;

// Appends each record (a dataset index and a sample index, as the cursor fills them) as a line
// "d j": two decimals, one blank, a line feed.
void append_text_records(std::span<const std::uint64_t> records, std::string& out);

// What a block of records that the cursor filled (two values a record) becomes on the output:
// "d j" lines, made in lines, or the records themselves turned into the file's byte order.
std::string_view output_bytes(std::span<std::uint64_t> block, bool text, std::string& lines);

// Writes all of data to fd, continuing after partial writes and retrying EINTR: at the file's
// offset, or with pwrite from offset on when one is given (which leaves the file's offset alone).
stream_outcome write_all(int fd, std::string_view data, std::optional<off_t> offset = {});

// Draws the cursor's records up to its stop and writes them to fd, in binary or as text. SIGPIPE
// and SIGXFSZ are ignored meanwhile, so that a reader that leaves early ends the stream with
// reader_gone, and a file size limit with an error, instead of killing the process.
stream_outcome stream_records(blendindex_cursor* cursor, bool text, int fd);

}  // namespace blendindex::tool
