/*
 * Moves records from a cursor to a descriptor in batches: fill, encode as binary or text, write it
 * all, and repeat until a fill yields nothing. One string serves every batch; the encoders append
 * to it, so the loop clears it first. The first cursor or write error ends the stream and becomes
 * its outcome.
 */
#include "record_stream.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "base/io_status.h"
#include "base/write_signals.h"

namespace blendindex::tool {

void append_binary_records(std::span<const BlendedIndexEntry> records, std::string& out) {
    const std::size_t start = out.size();
    out.resize(start + records.size() * record_size);
    // The pointer is taken after the resize, which may move the string's buffer.
    auto* bytes = reinterpret_cast<unsigned char*>(out.data() + start);
    for (const BlendedIndexEntry& record : records) {
        encode_record(record, bytes);
        bytes += record_size;
    }
}

void append_text_records(std::span<const BlendedIndexEntry> records, std::string& out) {
    // Two 20-digit numbers, a blank and a line feed.
    char line[42];
    for (const BlendedIndexEntry& record : records) {
        // Twenty characters hold the largest uint64, 18446744073709551615. to_chars adds no
        // terminator; the pointer it returns is where the blank goes.
        char* end = std::to_chars(line, line + 20, record.dataset_index).ptr;
        *end++ = ' ';
        end = std::to_chars(end, end + 20, record.sample_index).ptr;
        *end++ = '\n';
        out.append(line, end);
    }
}

stream_outcome write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE) return {stream_outcome::end::reader_gone, {}, EPIPE};
            return {stream_outcome::end::failed, os_error_text(errno), errno};
        }
        // Nothing was taken, so going round again could loop forever.
        if (written == 0) {
            return {stream_outcome::end::failed, io_status::write_zero().description()};
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

stream_outcome stream_records(record_cursor& cursor, bool text, int fd) {
    write_signal_guard signals;
    std::vector<BlendedIndexEntry> records(stream_batch_records);
    std::string out;
    for (;;) {
        const record_cursor::filled filled = cursor.fill(records.data(), records.size());
        // An error drops this whole batch, even if some records were filled; earlier batches have
        // already been written.
        if (filled.error != cursor_error::none) {
            return {stream_outcome::end::failed, cursor_error_message(filled.error)};
        }
        if (filled.written == 0) return {};
        out.clear();
        const std::span<const BlendedIndexEntry> batch(records.data(), filled.written);
        if (text) {
            append_text_records(batch, out);
        } else {
            append_binary_records(batch, out);
        }
        stream_outcome outcome = write_all(fd, out);
        if (outcome.how != stream_outcome::end::written) {
            // The write raised SIGPIPE or SIGXFSZ, which the guard is to discard.
            signals.note_failed_write(outcome.error_number);
            return outcome;
        }
    }
}

}  // namespace blendindex::tool
