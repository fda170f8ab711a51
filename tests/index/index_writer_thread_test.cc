#include "index/index_writer_thread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "base/file_ops.h"
#include "support/writer_thread_probe.h"

namespace blendindex {
namespace {

// The thread must wait, and so let go of the lock, whenever nothing is queued: the loop that it
// has just woken needs the lock to take its next buffer. A machine too busy to run the loop at
// once left the thread spinning with the lock held, and the build waited for ever.
TEST(index_writer_thread, lets_a_woken_loop_take_the_lock_when_nothing_is_queued) {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        buffered_writer index(fd, real_file_ops());
        index_writer_thread writer(index);
        // Give the thread time to reach its wait, then call it with nothing to write.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        writer_thread_probe::loop_waits_with_nothing_queued(writer);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Seconds, for a busy machine; a thread that holds the lock holds it for ever, and then
        // the destructor, which needs the lock, would never return either.
        if (!writer_thread_probe::loop_goes_on_within(writer, std::chrono::seconds(10))) {
            std::fputs("FAILED: the writer thread keeps the lock with nothing queued\n", stderr);
            std::_Exit(1);
        }
        EXPECT_TRUE(writer.finish().ok());
    }
}

// A failed or cancelled build destroys the writer while its thread may wait for the reader of a
// pipe who has stopped reading; without a cancel flag raised, the destructor alone must end that
// wait, or the build would wait as long as the reader.
TEST(index_writer_thread, destructor_ends_a_write_that_waits_for_a_stalled_reader) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    auto written = std::async(std::launch::async, [&] {
        buffered_writer index(ends[1], real_file_ops());
        {
            index_writer_thread writer(index);
            // 2 MiB, far more than a pipe holds, queued at once: the thread soon waits in a write.
            for (int b = 0; b < 256; ++b) {
                writer.commit(writer.room());
                EXPECT_TRUE(writer.write_out().ok());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return index.close().ok();
    });
    // Seconds, for a busy machine; a destructor that waits for the reader never returns.
    if (written.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        std::fputs("FAILED: the writer thread still waits for the pipe's reader\n", stderr);
        std::_Exit(1);
    }
    EXPECT_TRUE(written.get());
    ::close(ends[0]);
}

}  // namespace
}  // namespace blendindex
