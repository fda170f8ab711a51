/*
 * Tracks how much of a file fallocate has reserved, from offset 0 upward. plan() sets the goal,
 * reserve_part() and reserve_all() move reserved_ towards it, and the destructor cuts the unused
 * tail unless complete() came first. Pulling length_ back to reserved_ is how an unsupported or
 * failed reservation ends pending().
 */
#include "base/file_reservation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace blendindex {

file_reservation::~file_reservation() {
    if (!trim_on_failure_) return;
    const off_t written = ::lseek(fd_, 0, SEEK_CUR);
    if (written >= 0) (void)ops_->ftruncate(fd_, written);
}

void file_reservation::plan(std::uint64_t length) {
    struct stat info;
    if (ops_->fallocate == nullptr || length == 0 || ::fstat(fd_, &info) != 0 ||
        !S_ISREG(info.st_mode)) {
        return;
    }
    length_ = length;
}

io_status file_reservation::reserve_part() {
    // A plan of 20 MiB is reserved as 8, 8 and 4 MiB.
    return reserve(std::min(part_size, length_ - reserved_));
}

io_status file_reservation::reserve_all() { return reserve(length_ - reserved_); }

io_status file_reservation::reserve(std::uint64_t length) {
    if (length == 0) return io_status::success();
    if (ops_->fallocate(fd_, 0, static_cast<off_t>(reserved_), static_cast<off_t>(length)) == 0) {
        reserved_ += length;
        trim_on_failure_ = true;
        return io_status::success();
    }
    const int error = errno;
    if (error == EOPNOTSUPP || error == ENOSYS) {
        length_ = reserved_;
        return io_status::success();
    }
    // A reservation may have taken part of the space before it failed.
    (void)ops_->ftruncate(fd_, 0);
    length_ = reserved_;
    // The destructor must not trim again: bytes written meanwhile have moved the offset, and
    // ftruncate to it would lengthen the emptied file with zeros.
    trim_on_failure_ = false;
    failed_ = true;
    return io_status::from_errno(error);
}

}  // namespace blendindex
