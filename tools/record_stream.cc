#include "record_stream.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "record_bytes.h"
#include "system_error.h"

namespace blendindex::tool {
namespace {

// SIGPIPE and SIGXFSZ ignored while it lives, and the dispositions before it put back after. The
// tool owns its process, and a write that raises either then fails with EPIPE or EFBIG instead;
// a signal ignored is discarded, so none is left pending when the old disposition returns.
class ignored_write_signals final {
  public:
    ignored_write_signals() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, &old_pipe_);
        ::sigaction(SIGXFSZ, &ignore, &old_file_size_);
    }
    ~ignored_write_signals() {
        ::sigaction(SIGPIPE, &old_pipe_, nullptr);
        ::sigaction(SIGXFSZ, &old_file_size_, nullptr);
    }
    ignored_write_signals(const ignored_write_signals&) = delete;
    ignored_write_signals& operator=(const ignored_write_signals&) = delete;

  private:
    struct sigaction old_pipe_ {};
    struct sigaction old_file_size_ {};
};

}  // namespace

void append_text_records(std::span<const std::uint64_t> records, std::string& out) {
    // Two 20-digit numbers, a blank and a line feed.
    char line[42];
    for (std::size_t i = 0; i + 1 < records.size(); i += 2) {
        char* end = std::to_chars(line, line + 20, records[i]).ptr;
        *end++ = ' ';
        end = std::to_chars(end, end + 20, records[i + 1]).ptr;
        *end++ = '\n';
        out.append(line, end);
    }
}

stream_outcome write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE) return {stream_outcome::end::reader_gone, {}};
            return {stream_outcome::end::failed, system_error_text(errno)};
        }
        if (written == 0) return {stream_outcome::end::failed, "failed to write whole buffer"};
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

stream_outcome stream_records(blendindex_cursor* cursor, bool text, int fd) {
    const ignored_write_signals signals;
    std::vector<std::uint64_t> records(2 * stream_batch_records);
    std::string lines;
    for (;;) {
        std::size_t filled = 0;
        if (blendindex_cursor_fill(cursor, records.data(), stream_batch_records, &filled) !=
            BLENDINDEX_OK) {
            return {stream_outcome::end::failed, "not enough memory to draw the records"};
        }
        if (filled == 0) return {};
        const std::span<std::uint64_t> block(records.data(), 2 * filled);
        std::string_view bytes;
        if (text) {
            lines.clear();
            append_text_records(block, lines);
            bytes = lines;
        } else {
            // The cursor's values are the file's bytes once in its byte order: the block is
            // written as it lies, with no pass over its records on a little-endian machine.
            to_file_byte_order(block);
            bytes = std::string_view(reinterpret_cast<const char*>(block.data()),
                                     filled * record_bytes);
        }
        stream_outcome outcome = write_all(fd, bytes);
        if (outcome.how != stream_outcome::end::written) return outcome;
    }
}

}  // namespace blendindex::tool
