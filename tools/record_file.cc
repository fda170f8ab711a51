#include "record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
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

read_outcome read_fully(int fd, unsigned char* into, std::size_t size) {
    read_outcome outcome;
    while (outcome.bytes < size) {
        const ssize_t got = ::read(fd, into + outcome.bytes, size - outcome.bytes);
        if (got < 0) {
            if (errno == EINTR) continue;
            outcome.error = system_error_text(errno);
            break;
        }
        if (got == 0) break;
        outcome.bytes += static_cast<std::size_t>(got);
    }
    return outcome;
}

int open_regular_file(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = system_error_text(errno);
        return -1;
    }
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        error = errno != 0 && !S_ISREG(status.st_mode) ? "not a regular file" : "not a regular file";
        ::close(fd);
        return -1;
    }
    return fd;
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
    const read_outcome got = read_fully(fd_, buffer_.data() + filled_, buffer_.size() - filled_);
    filled_ += got.bytes;
    if (got.error) {
        error_ = got.error;
    } else if (filled_ % record_bytes != 0 && got.bytes < buffer_.size() - kept) {
        error_ = "the file ends inside a record";
    }
    return filled_ >= record_bytes;
}

std::optional<std::string> record_file_reader::read_fault() const {
    if (!error_) return std::nullopt;
    return path_ + ": record " + std::to_string(records_read_) + ": cannot read: " + *error_;
}

bool record_file_reader::read_at(std::uint64_t position, std::uint64_t& dataset,
                                 std::uint64_t& sample) {
    if (position > static_cast<std::uint64_t>(INT64_MAX) / record_bytes) return false;
    unsigned char bytes[record_bytes];
    std::size_t got = 0;
    while (got < record_bytes) {
        const ssize_t n = ::pread(fd_, bytes + got, record_bytes - got,
                                  static_cast<off_t>(position * record_bytes + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = system_error_text(errno);
            return false;
        }
        if (n == 0) return false;
        got += static_cast<std::size_t>(n);
    }
    dataset = file_value(bytes);
    sample = file_value(bytes + 8);
    return true;
}

}  // namespace blendindex::tool
