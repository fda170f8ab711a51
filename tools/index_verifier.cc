/*
 * Draws the blended order of the index's counts from a library cursor and compares it with the
 * file as raw bytes, a block at a time. Each turn fills drawn, puts it in the file's byte order,
 * reads the same range by position and compares the whole records that came back. position
 * advances by what the fill returned, which keeps both sides on the same records.
 */
#include "index_verifier.h"

#include <cstring>
#include <vector>

#include "library_handles.h"
#include "record_bytes.h"
#include "record_file.h"

namespace blendindex::tool {
namespace {

// The first record of two blocks of as many records that differs; the blocks differ somewhere.
std::size_t first_difference(const unsigned char* drawn, const unsigned char* read,
                             std::size_t records) {
    std::size_t i = 0;
    // The last record is never compared: since the blocks differ somewhere, it must be the one
    // when all before it match. With 3 records, equal records 0 and 1 give 2.
    while (i + 1 < records &&
           std::memcmp(drawn + i * record_bytes, read + i * record_bytes, record_bytes) == 0) {
        ++i;
    }
    return i;
}

}  // namespace

std::optional<std::string> check_records(const index_view& index, pass_progress& progress,
                                         std::size_t block_records) {
    blendindex_cursor* opened = nullptr;
    library_message message;
    if (blendindex_cursor_open(index.counts.data(), index.counts.size(), 0, index.total, nullptr,
                               &opened, message.text, library_message::capacity,
                               nullptr) != BLENDINDEX_OK) {
        return index.bin_path + ": " + message.str();
    }
    const cursor_handle cursor(opened);
    // A record is two values here and 16 bytes in read, so 16384 records take 32768 values and
    // 262144 bytes.
    std::vector<std::uint64_t> drawn(2 * block_records);
    std::vector<unsigned char> read(block_records * record_bytes);
    std::uint64_t position = 0;
    for (;;) {
        progress.update(position);
        std::size_t filled = 0;
        if (blendindex_cursor_fill(cursor.get(), drawn.data(), block_records, &filled) !=
            BLENDINDEX_OK) {
            return index.bin_path + ": not enough memory to draw the records of " +
                   std::to_string(index.counts.size()) + " datasets";
        }
        if (filled == 0) break;
        // The cursor's values in the file's byte order are the bytes the file must hold.
        to_file_byte_order(std::span<std::uint64_t>(drawn.data(), 2 * filled));
        const std::size_t bytes = filled * record_bytes;
        const read_outcome got =
            read_fully_at(index.fd, position * record_bytes, read.data(), bytes);
        const auto* expected = reinterpret_cast<const unsigned char*>(drawn.data());
        // A short read may end inside a record, and only whole ones are compared: 40 bytes give 2.
        const std::size_t whole = got.bytes / record_bytes;
        // Records that did arrive are compared before a failed or short read is reported, so a
        // differing record ahead of that point is the fault named.
        if (std::memcmp(expected, read.data(), whole * record_bytes) != 0) {
            const std::size_t i = first_difference(expected, read.data(), whole);
            const unsigned char* want = expected + i * record_bytes;
            const unsigned char* found = read.data() + i * record_bytes;
            return record_fault(index.bin_path, position + i,
                                record_text(file_value(want), file_value(want + 8)),
                                record_text(file_value(found), file_value(found + 8)));
        }
        if (got.error) {
            return index.bin_path + ": record " + std::to_string(position + whole) +
                   ": cannot read: " + *got.error;
        }
        // With no error, fewer bytes mean that the file ended early; position + whole is the
        // number of whole records it held.
        if (got.bytes < bytes)
            return changed_file_fault(index.bin_path, index.total, position + whole);
        position += filled;
    }
    progress.finish();
    return std::nullopt;
}

}  // namespace blendindex::tool
