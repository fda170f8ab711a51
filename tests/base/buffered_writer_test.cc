/*
 * Runs a buffered writer over replaceable write and close functions and checks which bytes come
 * out, in what pieces and with what status. Appended bytes gather in a buffer of 8192 and leave
 * when a piece does not fit, on a flush or on a close. The replacement functions receive no
 * context, so the fake sink keeps its state in statics, and each test resets it before using a
 * writer on it. Waiting is tested on a real pipe, because only a real descriptor can block.
 */
#include "base/buffered_writer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace blendindex {
namespace {

// A descriptor-less sink that records every write it is given and can misbehave on purpose.
struct fake_sink {
    // three_bytes_then_eintr alternates by call: odd calls take at most three bytes and even ones
    // fail with EINTR. Seven bytes thus go out as 3, 3 and 1 with an interruption between them.
    enum class mode { normal, three_bytes_then_eintr, take_nothing, fail_enospc };
    static inline mode behaviour = mode::normal;
    // Holds the sizes taken, after any cut to three bytes. Failed calls and those that take
    // nothing add no entry, though calls counts them.
    static inline std::vector<std::size_t> write_sizes;
    static inline std::string bytes;
    static inline int calls = 0;

    // Setting calls to 0 also restarts the alternation, so the first write after a reset is one
    // that takes bytes.
    static void reset(mode m) {
        behaviour = m;
        write_sizes.clear();
        bytes.clear();
        calls = 0;
    }
    static ssize_t write(int, const void* data, std::size_t size) {
        ++calls;
        switch (behaviour) {
            case mode::take_nothing:
                // A result of 0 sets no errno; the writer has to treat it as a failure, or it
                // would retry forever.
                return 0;
            case mode::fail_enospc:
                errno = ENOSPC;
                return -1;
            case mode::three_bytes_then_eintr:
                if (calls % 2 == 0) {
                    errno = EINTR;
                    return -1;
                }
                size = std::min<std::size_t>(size, 3);
                break;
            case mode::normal:
                break;
        }
        write_sizes.push_back(size);
        bytes.append(static_cast<const char*>(data), size);
        return static_cast<ssize_t>(size);
    }
    static int close(int) { return 0; }
    static const file_ops& ops() {
        // Static, so the reference stays valid for a writer that keeps it.
        static constexpr file_ops fake{.write = fake_sink::write, .close = fake_sink::close};
        return fake;
    }
};

TEST(buffered_writer, bytes_reach_the_file_only_when_a_piece_does_not_fit) {
    fake_sink::reset(fake_sink::mode::normal);
    // 100 is only a number handed to the fake, which ignores it; no such descriptor is touched.
    buffered_writer out(100, fake_sink::ops());
    const std::uint64_t word = 0x0706050403020100;
    // 1024 words of 8 bytes are exactly 8192. The next word does not fit, so the full buffer goes
    // out and the word waits for the flush, 8200 bytes in all.
    for (int i = 0; i < 1024; ++i) ASSERT_TRUE(out.append(&word, sizeof word).ok());
    EXPECT_THAT(fake_sink::write_sizes, ::testing::IsEmpty()) << "exactly full is not yet written";
    ASSERT_TRUE(out.append(&word, sizeof word).ok());
    EXPECT_THAT(fake_sink::write_sizes, ::testing::ElementsAre(8192));
    ASSERT_TRUE(out.flush().ok());
    EXPECT_THAT(fake_sink::write_sizes, ::testing::ElementsAre(8192, 8));
    EXPECT_EQ(fake_sink::bytes.size(), 8200u);
}

// Bytes built in place count as appended ones: they go out with the buffer, in the same pieces,
// and an append after them lands behind them.
TEST(buffered_writer, bytes_committed_in_place_are_appended) {
    fake_sink::reset(fake_sink::mode::normal);
    buffered_writer out(100, fake_sink::ops());
    ASSERT_TRUE(out.append("ab").ok());
    EXPECT_EQ(out.free_space(), 8190u);
    // The bytes are written at the end of the buffered data and count only once commit is told how
    // many there are.
    std::memcpy(out.reserve(), "cde", 3);
    out.commit(3);
    ASSERT_TRUE(out.append("f").ok());
    EXPECT_THAT(fake_sink::write_sizes, ::testing::IsEmpty());
    // Six bytes are buffered, so this fills the remaining 8186. The "g" then finds no room and
    // pushes out all 8192 before it.
    std::memset(out.reserve(), 'x', out.free_space());
    out.commit(out.free_space());
    EXPECT_EQ(out.free_space(), 0u);
    ASSERT_TRUE(out.append("g").ok());
    ASSERT_TRUE(out.close().ok());
    EXPECT_THAT(fake_sink::write_sizes, ::testing::ElementsAre(8192, 1));
    EXPECT_EQ(fake_sink::bytes, "abcdef" + std::string(8186, 'x') + "g");
}

TEST(buffered_writer, a_piece_of_a_whole_buffer_or_more_goes_straight_through) {
    fake_sink::reset(fake_sink::mode::normal);
    buffered_writer out(100, fake_sink::ops());
    ASSERT_TRUE(out.append("abcde").ok());
    const std::string large(10000, 'x');
    // 10000 bytes exceed the buffer. The five waiting bytes are written first to keep the order,
    // then the large piece goes out in one write of its own.
    ASSERT_TRUE(out.append(large).ok());
    EXPECT_THAT(fake_sink::write_sizes, ::testing::ElementsAre(5, 10000));
    ASSERT_TRUE(out.close().ok());
    EXPECT_EQ(fake_sink::bytes, "abcde" + large);
}

TEST(buffered_writer, short_and_interrupted_writes_lose_and_repeat_nothing) {
    fake_sink::reset(fake_sink::mode::three_bytes_then_eintr);
    std::string expected;
    {
        // The writer is gone before the comparison, so bytes written a second time on destruction
        // would show up too.
        buffered_writer out(100, fake_sink::ops());
        // The pieces add up to 13890 bytes, more than one buffer, so short writes are met both
        // during the appends and at the close.
        for (int i = 0; i < 3000; ++i) {
            const std::string piece = std::to_string(i) + ",";
            expected += piece;
            ASSERT_TRUE(out.append(piece).ok());
        }
        ASSERT_TRUE(out.close().ok());
    }
    EXPECT_EQ(fake_sink::bytes, expected);
}

// A write that waits for the reader of a pipe, or that a signal interrupts, ends once the stop
// flag is raised: a build's cancel flag must end it whatever the file waits on.
TEST(buffered_writer, a_raised_stop_ends_a_waiting_or_interrupted_write) {
    int flag = 0;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    {
        buffered_writer out(ends[1], real_file_ops());
        out.watch(stop_request{&flag});
        std::thread raiser([&] {
            // The delay lets the write fill the pipe and block first. The read end stays open
            // meanwhile, since closing it would make the write fail instead of wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            __atomic_store_n(&flag, 1, __ATOMIC_RELAXED);
        });
        // Far more than the pipe holds, and its reader never reads.
        const std::string large(std::size_t{1} << 20, 'x');
        const io_status written = out.write_through(large.data(), large.size());
        raiser.join();
        EXPECT_TRUE(written.is_cancelled());
        EXPECT_EQ(written.description(), "cancelled by the caller");
    }
    ::close(ends[0]);

    fake_sink::reset(fake_sink::mode::three_bytes_then_eintr);
    buffered_writer out(100, fake_sink::ops());
    // The flag is still 1 from the pipe part, so the stop is already raised before the first
    // write.
    out.watch(stop_request{&flag});
    ASSERT_TRUE(out.append("pending").ok());
    // The first call still takes "pen"; the raised flag then keeps the remaining "ding" from being
    // retried.
    EXPECT_TRUE(out.flush().is_cancelled());
    EXPECT_EQ(fake_sink::bytes, "pen");
}

TEST(buffered_writer, failures_are_returned_with_their_description) {
    struct failure_case {
        fake_sink::mode mode;
        std::string description;
    };
    for (const failure_case& c : {
             failure_case{fake_sink::mode::take_nothing, "failed to write whole buffer"},
             failure_case{fake_sink::mode::fail_enospc, "No space left on device (os error 28)"},
         }) {
        fake_sink::reset(c.mode);
        buffered_writer out(100, fake_sink::ops());
        // The append succeeds even on a failing sink because seven bytes only reach the buffer;
        // the error appears at the flush.
        ASSERT_TRUE(out.append("pending").ok());
        const io_status flushed = out.flush();
        EXPECT_FALSE(flushed.ok());
        EXPECT_EQ(flushed.description(), c.description);
    }
}

TEST(buffered_writer, close_reports_an_error_of_the_system_close) {
    static constexpr file_ops failing_close{.write = fake_sink::write, .close = [](int) {
                                                errno = EIO;
                                                return -1;
                                            }};
    fake_sink::reset(fake_sink::mode::normal);
    buffered_writer out(100, failing_close);
    ASSERT_TRUE(out.append("tail").ok());
    // The buffered bytes are written before the descriptor is closed, so "tail" arrives although
    // the close fails.
    const io_status closed = out.close();
    EXPECT_EQ(closed.description(), "Input/output error (os error 5)");
    EXPECT_EQ(fake_sink::bytes, "tail");
    // EBADF, not the EIO of the fake, shows that the system close is not called again. After a
    // failed close the number may already belong to another file.
    EXPECT_EQ(out.close().error_number(), EBADF) << "a closed writer stays closed";
}

}  // namespace
}  // namespace blendindex
