#include "base/buffered_writer.h"

#include <cerrno>

namespace blendindex {

buffered_writer::~buffered_writer() { (void)close(); }

io_status buffered_writer::append_unbuffered(const void* data, std::size_t size) {
    if (io_status status = flush(); !status.ok()) return status;
    if (size >= buffer_.size()) return write_fully(static_cast<const char*>(data), size);
    std::memcpy(buffer_.data(), data, size);
    used_ = size;
    return io_status::success();
}

io_status buffered_writer::write_through(const void* data, std::size_t size) {
    if (io_status status = flush(); !status.ok()) return status;
    return write_fully(static_cast<const char*>(data), size);
}

io_status buffered_writer::flush() {
    if (fd_ < 0) return io_status::from_errno(EBADF);
    // The buffer is emptied even when the write fails: the call that owns this writer ends at the
    // first failure, and keeping the bytes would only make the destructor try them again.
    const std::size_t pending = used_;
    used_ = 0;
    return write_fully(buffer_.data(), pending);
}

io_status buffered_writer::sync() {
    if (io_status status = flush(); !status.ok()) return status;
    if (ops_->fdatasync(fd_) == 0 || errno == EINVAL) return io_status::success();
    return io_status::from_errno(errno);
}

io_status buffered_writer::close() {
    if (fd_ < 0) return io_status::from_errno(EBADF);
    io_status status = flush();
    // The descriptor is released whatever close() reports; retrying it on EINTR could close a
    // descriptor that another thread has just been given.
    if (ops_->close(fd_) != 0 && status.ok()) status = io_status::from_errno(errno);
    fd_ = -1;
    return status;
}

io_status buffered_writer::write_fully(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ops_->write(fd_, data, size);
        if (written < 0) {
            if (errno == EINTR && !stop_.raised()) continue;
            if (errno == EINTR) return io_status::cancelled();
            // Only a descriptor that is non-blocking says so: it waits in slices instead.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (io_status status = write_wait(fd_, stop_); !status.ok()) return status;
                continue;
            }
            return io_status::from_errno(errno);
        }
        if (written == 0) return io_status::write_zero();
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return io_status::success();
}

}  // namespace blendindex
