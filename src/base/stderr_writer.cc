#include "base/stderr_writer.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace blendindex {
namespace {

// Blocks SIGPIPE in this thread for its lifetime; a SIGPIPE raised meanwhile by a write of this
// thread is taken off the pending set before the old mask comes back, so the process-wide
// disposition is never touched and never acts.
class sigpipe_guard final {
  public:
    sigpipe_guard() noexcept {
        ::sigemptyset(&pipe_only_);
        ::sigaddset(&pipe_only_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_only_, &saved_mask_);
        sigset_t pending;
        ::sigemptyset(&pending);
        ::sigpending(&pending);
        // A SIGPIPE that was pending before belongs to someone else and must stay.
        was_pending_ = ::sigismember(&pending, SIGPIPE) == 1;
    }
    ~sigpipe_guard() {
        if (raised_ && !was_pending_) {
            const timespec no_wait{0, 0};
            while (::sigtimedwait(&pipe_only_, nullptr, &no_wait) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    }
    sigpipe_guard(const sigpipe_guard&) = delete;
    sigpipe_guard& operator=(const sigpipe_guard&) = delete;

    void note_broken_pipe() { raised_ = true; }

  private:
    sigset_t pipe_only_;
    sigset_t saved_mask_;
    bool was_pending_ = false;
    bool raised_ = false;
};

}  // namespace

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
    sigpipe_guard guard;
    io_status status = io_status::success();
    while (left > 0) {
        const ssize_t written = ::writev(STDERR_FILENO, next, static_cast<int>(left));
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EBADF) break;
            if (errno == EPIPE) guard.note_broken_pipe();
            status = io_status::from_errno(errno);
            break;
        }
        if (written == 0) {
            status = io_status::write_zero();
            break;
        }
        // Skip what was taken, which may end inside a piece.
        auto taken = static_cast<std::size_t>(written);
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
