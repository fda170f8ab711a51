#include "base/file_reservation.h"

#include <fcntl.h>        // fallocate's modes
#include <linux/magic.h>  // TMPFS_MAGIC
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/wide_uint.h"

namespace blendindex {

file_reservation::~file_reservation() {
    if (!trim_on_failure_) return;
    const off_t written = ::lseek(fd_, 0, SEEK_CUR);
    if (written >= 0) (void)ops_->ftruncate(fd_, written);
}

namespace {

// Whether the file system of fd, and the process, let a regular file grow to length bytes.
io_status check_room(int fd, const file_ops& ops, std::uint64_t length) {
    if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return io_status::from_errno(EFBIG);
    }
    // Beyond the limit a write would raise SIGXFSZ and fail with EFBIG; this fails the same way.
    rlimit file_size{};
    if (::getrlimit(RLIMIT_FSIZE, &file_size) == 0 && file_size.rlim_cur != RLIM_INFINITY &&
        length > file_size.rlim_cur) {
        return io_status::from_errno(EFBIG);
    }
    // The system checks the range of a hole punched beyond the end against the file system's
    // largest file before it does anything, and punching into nothing changes nothing. A file
    // system that cannot punch holes is left to the reservation.
    if (ops.fallocate != nullptr &&
        ops.fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                      static_cast<off_t>(length - 1), 1) != 0 &&
        errno == EFBIG) {
        return io_status::from_errno(EFBIG);
    }
    struct statvfs space {};
    if (ops.fstatvfs != nullptr && ops.fstatvfs(fd, &space) == 0 && space.f_blocks > 0) {
        const wide_uint free_bytes = static_cast<wide_uint>(space.f_bavail) *
                                     (space.f_frsize != 0 ? space.f_frsize : space.f_bsize);
        if (length > free_bytes) return io_status::from_errno(ENOSPC);
    }
    return io_status::success();
}

}  // namespace

io_status file_reservation::plan(std::uint64_t length) {
    struct stat info;
    if (length == 0 || ::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
        return io_status::success();
    }
    if (io_status status = check_room(fd_, *ops_, length); !status.ok()) return status;
    if (ops_->fallocate != nullptr) length_ = length;
    struct statfs kind {};
    allocates_pages_ = length_ > 0 && ops_->fstatfs != nullptr && ops_->fstatfs(fd_, &kind) == 0 &&
                       kind.f_type == TMPFS_MAGIC;
    return io_status::success();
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
