/*
 * Writes pieces to standard error with writev, looping until all are taken or a write fails. The
 * loop edits the caller's array: next and left mark the pieces still to go, and the front one is
 * shortened when a write ends inside it. The string_view overload wraps its bytes in one piece and
 * takes the same path. The caller's errno is preserved.
 */
#include "base/stderr_writer.h"

#include <unistd.h>

#include <cerrno>

#include "base/write_signals.h"

namespace blendindex {

io_status write_stderr(std::span<iovec> pieces) noexcept {
    iovec* next = pieces.data();
    std::size_t left = pieces.size();
    // Empty pieces would make a finished write look like one that took nothing.
    while (left > 0 && next->iov_len == 0) {
        ++next;
        --left;
    }
    if (left == 0) return io_status::success();

    const int saved_errno = errno;
    write_signal_guard guard;
    io_status status = io_status::success();
    while (left > 0) {
        const ssize_t written = ::writev(STDERR_FILENO, next, static_cast<int>(left));
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EBADF) break;
            guard.note_failed_write(errno);
            status = io_status::from_errno(errno);
            break;
        }
        if (written == 0) {
            status = io_status::write_zero();
            break;
        }
        // Skip what was taken, which may end inside a piece.
        auto taken = static_cast<std::size_t>(written);
        // With pieces of 5, 2 and 4 bytes and 6 taken, the first is skipped and the second loses 1
        // byte. An empty piece is skipped here too, so it never leads the next write.
        while (left > 0 && taken >= next->iov_len) {
            taken -= next->iov_len;
            ++next;
            --left;
        }
        if (left > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + taken;
            next->iov_len -= taken;
        }
    }
    errno = saved_errno;
    return status;
}

io_status write_stderr(std::string_view bytes) noexcept {
    iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
    return write_stderr(std::span<iovec>(&piece, 1));
}

}  // namespace blendindex
