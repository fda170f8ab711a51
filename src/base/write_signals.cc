/*
 * Blocks SIGPIPE and SIGXFSZ in the calling thread for the guard's lifetime, and removes on
 * destruction what the thread's own writes raised. That depends on the writer passing its errno to
 * note_failed_write(). A signal already pending at construction is left pending.
 */
#include "base/write_signals.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>
#include <initializer_list>

namespace blendindex {

write_signal_guard::write_signal_guard() noexcept {
    ::sigemptyset(&held_set_);
    ::sigaddset(&held_set_, SIGPIPE);
    ::sigaddset(&held_set_, SIGXFSZ);
    ::pthread_sigmask(SIG_BLOCK, &held_set_, &saved_mask_);
    sigset_t pending;
    ::sigemptyset(&pending);
    ::sigpending(&pending);
    pipe_.was_pending = ::sigismember(&pending, SIGPIPE) == 1;
    file_size_.was_pending = ::sigismember(&pending, SIGXFSZ) == 1;
}

void write_signal_guard::note_failed_write(int error_number) noexcept {
    if (error_number == EPIPE) pipe_.raised = true;
    if (error_number == EFBIG) file_size_.raised = true;
}

write_signal_guard::~write_signal_guard() {
    const int saved_errno = errno;
    // Must run before the old mask returns, or a raised signal would be delivered.
    for (const held& signal : {pipe_, file_size_}) {
        if (!signal.raised || signal.was_pending) continue;
        sigset_t only;
        ::sigemptyset(&only);
        ::sigaddset(&only, signal.signal);
        // EFBIG can also occur without SIGXFSZ, so the wait must not block when nothing is
        // pending.
        const timespec no_wait{0, 0};
        while (::sigtimedwait(&only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    errno = saved_errno;
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
}

}  // namespace blendindex
