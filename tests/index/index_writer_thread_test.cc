#include "index/index_writer_thread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/file_ops.h"
#include "support/temp_dir.h"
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

// The ranges whose writeback the thread starts, as (offset, length), each with its flags.
struct writeback_calls final {
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    std::vector<unsigned int> flags;
};
writeback_calls recorded_writeback;

int record_writeback(int fd, off_t offset, off_t length, unsigned int flags) {
    const std::lock_guard lock(recorded_writeback.mutex);
    recorded_writeback.ranges.emplace_back(offset, length);
    recorded_writeback.flags.push_back(flags);
    return real_file_ops().sync_file_range(fd, offset, length, flags);
}

using writeback_test = testing::temp_dir_test;

// Into a regular file the thread starts the writeback of each stretch of 16 MiB it has written,
// one after the other from the start and never past what it wrote; into a pipe, never. The bytes
// are those handed over either way.
TEST_F(writeback_test, starts_every_16_mib_into_a_regular_file_and_never_into_a_pipe) {
    constexpr std::uint64_t mib = 1 << 20;
    constexpr std::size_t records = (40 * mib + 48) / sizeof(BlendedIndexEntry);
    file_ops ops = real_file_ops();
    ops.sync_file_range = record_writeback;
    for (const bool into_pipe : {false, true}) {
        recorded_writeback.ranges.clear();
        recorded_writeback.flags.clear();
        int fd = -1;
        int read_end = -1;
        if (into_pipe) {
            int ends[2];
            ASSERT_EQ(::pipe(ends), 0);
            read_end = ends[0];
            fd = ends[1];
        } else {
            fd = ::open(path("index.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        }
        ASSERT_GE(fd, 0);
        std::string piped;
        std::thread reader;
        if (into_pipe) {
            reader = std::thread([&] {
                char chunk[65536];
                for (ssize_t got; (got = ::read(read_end, chunk, sizeof chunk)) > 0;) {
                    piped.append(chunk, static_cast<std::size_t>(got));
                }
                ::close(read_end);
            });
        }
        {
            buffered_writer index(fd, ops);
            index_writer_thread writer(index);
            for (std::size_t done = 0; done < records;) {
                const std::size_t count = std::min(writer.room(), records - done);
                BlendedIndexEntry* const out = writer.reserve();
                for (std::size_t i = 0; i < count; ++i) out[i] = {done + i, ~(done + i)};
                writer.commit(count);
                done += count;
                if (writer.room() == 0) {
                    ASSERT_TRUE(writer.write_out().ok());
                }
            }
            ASSERT_TRUE(writer.finish().ok());
            ASSERT_TRUE(index.close().ok());
        }
        if (into_pipe) reader.join();
        const std::string bytes = into_pipe ? piped : testing::read_file(path("index.bin"));
        ASSERT_EQ(bytes.size(), records * sizeof(BlendedIndexEntry)) << into_pipe;
        for (const std::size_t i : {std::size_t{0}, records / 2, records - 1}) {
            BlendedIndexEntry record;
            std::memcpy(&record, bytes.data() + i * sizeof record, sizeof record);
            EXPECT_EQ(record.dataset_index, i);
            EXPECT_EQ(record.sample_index, ~std::uint64_t{i});
        }
        if (into_pipe) {
            EXPECT_TRUE(recorded_writeback.ranges.empty());
            continue;
        }
        ASSERT_EQ(recorded_writeback.ranges.size(), 2u);
        std::uint64_t next = 0;
        for (std::size_t i = 0; i < recorded_writeback.ranges.size(); ++i) {
            const auto [offset, length] = recorded_writeback.ranges[i];
            EXPECT_EQ(offset, next);
            EXPECT_GE(length, 16 * mib);
            EXPECT_EQ(recorded_writeback.flags[i],
                      static_cast<unsigned int>(SYNC_FILE_RANGE_WRITE));
            next = offset + length;
        }
        EXPECT_LE(next, bytes.size());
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
