#include "record_stream.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "record_bytes.h"
#include "system_error.h"

namespace blendindex::tool {

// The tool owns its process; a signal ignored is discarded, so none is left pending when the old
// disposition returns.
ignored_write_signals::ignored_write_signals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &old_pipe_);
    ::sigaction(SIGXFSZ, &ignore, &old_file_size_);
}

ignored_write_signals::~ignored_write_signals() {
    ::sigaction(SIGPIPE, &old_pipe_, nullptr);
    ::sigaction(SIGXFSZ, &old_file_size_, nullptr);
}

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

std::string_view output_bytes(std::span<std::uint64_t> block, bool text, std::string& lines) {
    if (text) {
        lines.clear();
        append_text_records(block, lines);
        return lines;
    }
    // The cursor's values are the file's bytes once in its byte order: the block is written as
    // it lies, with no pass over its records on a little-endian machine.
    to_file_byte_order(block);
    return std::string_view(reinterpret_cast<const char*>(block.data()),
                            block.size() * sizeof(std::uint64_t));
}

stream_outcome write_all(int fd, std::string_view data, std::optional<off_t> offset) {
    while (!data.empty()) {
        const ssize_t written = offset ? ::pwrite(fd, data.data(), data.size(), *offset)
                                       : ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE) return {stream_outcome::end::reader_gone, {}};
            return {stream_outcome::end::failed, system_error_text(errno)};
        }
        if (written == 0) return {stream_outcome::end::failed, "failed to write whole buffer"};
        data.remove_prefix(static_cast<std::size_t>(written));
        if (offset) *offset += written;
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
        const std::string_view bytes =
            output_bytes(std::span<std::uint64_t>(records.data(), 2 * filled), text, lines);
        stream_outcome outcome = write_all(fd, bytes);
        if (outcome.how != stream_outcome::end::written) return outcome;
    }
}

}  // namespace blendindex::tool
