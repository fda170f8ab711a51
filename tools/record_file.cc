/*
 * Reads records by position with pread, going on until the size asked for, the end of the file or
 * an error. In record_file_reader, next() hands out records from a buffer and calls refill() when
 * less than one is left, while read_at() goes straight to the file and leaves the buffer and the
 * count alone. Both keep a failure in error_, and once it is set refill() reads no more.
 */
#include "record_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "record_bytes.h"
#include "system_error.h"

namespace blendindex::tool {
namespace {

// 4096 records a read: few system calls, and a buffer that stays in the cache.
constexpr std::size_t buffer_records = 4096;

}  // namespace

std::string record_fault(const std::string& path, std::uint64_t position,
                         const std::string& expected, const std::string& found) {
    return path + ": record " + std::to_string(position) + ": expected " + expected + ", found " +
           found;
}

std::string changed_file_fault(const std::string& path, std::uint64_t total, std::uint64_t found) {
    return path + ": expected " + std::to_string(total) + " records, found " +
           std::to_string(found) + " (the file changed while it was read)";
}

read_outcome read_fully_at(int fd, std::uint64_t offset, unsigned char* into, std::size_t size) {
    read_outcome outcome;
    while (outcome.bytes < size) {
        const ssize_t got = ::pread(fd, into + outcome.bytes, size - outcome.bytes,
                                    static_cast<off_t>(offset + outcome.bytes));
        if (got < 0) {
            // An interrupted call read nothing, so the same range is asked for again.
            if (errno == EINTR) continue;
            outcome.error = system_error_text(errno);
            break;
        }
        // End of file is not an error here: callers recognize it by bytes being below size with
        // error empty.
        if (got == 0) break;
        outcome.bytes += static_cast<std::size_t>(got);
    }
    return outcome;
}

record_file_reader::record_file_reader(int fd, std::string path)
    : fd_(fd), path_(std::move(path)), buffer_(buffer_records * record_bytes) {}

bool record_file_reader::next(std::uint64_t& dataset, std::uint64_t& sample) {
    if (filled_ - pos_ < record_bytes && !refill()) return false;
    dataset = file_value(buffer_.data() + pos_);
    sample = file_value(buffer_.data() + pos_ + 8);
    pos_ += record_bytes;
    ++records_read_;
    return true;
}

bool record_file_reader::refill() {
    if (error_) return false;
    // A record may straddle two reads; its first part moves to the front of the buffer.
    const std::size_t kept = filled_ - pos_;
    std::memmove(buffer_.data(), buffer_.data() + pos_, kept);
    pos_ = 0;
    filled_ = kept;
    const read_outcome got =
        read_fully_at(fd_, file_offset_, buffer_.data() + filled_, buffer_.size() - filled_);
    file_offset_ += got.bytes;
    filled_ += got.bytes;
    if (got.error) {
        error_ = got.error;
    } else if (filled_ % record_bytes != 0 && got.bytes < buffer_.size() - kept) {
        // A refill that left room in the buffer has met the end of the file. If a file holds 40
        // bytes, records 0 and 1 are still handed out, and read_fault() then names record 2.
        error_ = "the file ends inside a record";
    }
    // Whole records that came before an error count as success; the next refill then returns
    // false.
    return filled_ >= record_bytes;
}

std::optional<std::string> record_file_reader::read_fault() const {
    if (!error_) return std::nullopt;
    return path_ + ": record " + std::to_string(records_read_) + ": cannot read: " + *error_;
}

bool record_file_reader::read_at(std::uint64_t position, std::uint64_t& dataset,
                                 std::uint64_t& sample) {
    // Keeps the byte offset within a signed 64-bit number, and the product below from wrapping.
    // Such a position returns false without setting error_.
    if (position > static_cast<std::uint64_t>(INT64_MAX) / record_bytes) return false;
    unsigned char bytes[record_bytes];
    const read_outcome got = read_fully_at(fd_, position * record_bytes, bytes, record_bytes);
    if (got.error) error_ = got.error;
    if (got.bytes < record_bytes) return false;
    dataset = file_value(bytes);
    sample = file_value(bytes + 8);
    return true;
}

}  // namespace blendindex::tool
