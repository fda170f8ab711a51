// Unbuffered writes to standard error: broken pipes, closed and full streams.
#include "base/stderr_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>

#include "support/stderr_capture.h"

namespace blendindex {
namespace {

using testing::sigpipe_pending;
using testing::stderr_redirect;

// With a null new set pthread_sigmask changes nothing and ignores SIG_BLOCK; it only reads the
// calling thread's mask.
bool sigpipe_blocked() {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) == 1;
}

TEST(write_stderr, a_pipe_without_reader_fails_with_epipe_and_the_process_lives) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    // Declared outside the block so that the result can be checked after the redirect has ended.
    io_status status = io_status::success();
    {
        const stderr_redirect redirect(ends[1]);
        status = write_stderr("progress");  // with the default disposition SIGPIPE would kill us
    }
    ::close(ends[1]);
    EXPECT_EQ(status.description(), "Broken pipe (os error 32)");
    EXPECT_FALSE(sigpipe_pending());
    EXPECT_FALSE(sigpipe_blocked()) << "the thread's mask is restored";
}

TEST(write_stderr, a_sigpipe_pending_before_stays_pending) {
    sigset_t pipe_only, saved;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // SIGPIPE has to be blocked before it is raised: under the default action the next line would
    // otherwise kill the process. Blocked, it stays pending on this thread, the state in which
    // write_stderr is then called.
    pthread_sigmask(SIG_BLOCK, &pipe_only, &saved);
    pthread_kill(pthread_self(), SIGPIPE);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    {
        const stderr_redirect redirect(ends[1]);
        EXPECT_FALSE(write_stderr("progress").ok());
    }
    ::close(ends[1]);
    EXPECT_TRUE(sigpipe_pending());
    EXPECT_TRUE(sigpipe_blocked()) << "a mask that blocked it keeps blocking it";
    const timespec no_wait{0, 0};
    // Takes the pending signal without waiting. This must come before the saved mask is restored,
    // because unblocking SIGPIPE while it is pending would deliver it.
    EXPECT_EQ(sigtimedwait(&pipe_only, nullptr, &no_wait), SIGPIPE);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

TEST(write_stderr, a_closed_stream_counts_as_written_and_a_full_one_fails) {
    {
        const stderr_redirect closed(-1);
        EXPECT_TRUE(write_stderr("lost").ok());
    }
    // /dev/full opens normally and fails writes with ENOSPC, error 28 on Linux.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    {
        const stderr_redirect redirect(full);
        EXPECT_EQ(write_stderr("lost").description(), "No space left on device (os error 28)");
    }
    ::close(full);
}

}  // namespace
}  // namespace blendindex
