/*
 * Blocks SIGPIPE on construction and, if note_broken_pipe() was called and none was pending
 * before, consumes it on destruction ahead of restoring the mask.
 */
#include "base/sigpipe_guard.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace blendindex {

sigpipe_guard::sigpipe_guard() noexcept {
    ::sigemptyset(&pipe_only_);
    ::sigaddset(&pipe_only_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only_, &saved_mask_);
    sigset_t pending;
    ::sigemptyset(&pending);
    ::sigpending(&pending);
    was_pending_ = ::sigismember(&pending, SIGPIPE) == 1;
}

sigpipe_guard::~sigpipe_guard() {
    if (raised_ && !was_pending_) {
        const int saved_errno = errno;
        // A zero timeout makes sigtimedwait return at once when no SIGPIPE is pending.
        const timespec no_wait{0, 0};
        while (::sigtimedwait(&pipe_only_, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
        errno = saved_errno;
    }
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
}

}  // namespace blendindex
