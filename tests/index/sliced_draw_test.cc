// The slices of a threaded build, with the writes taking turns (as on tmpfs) or not: the bytes
// of one stream, the counts of the selection, and a failed write that ends every thread.
#include "index/sliced_draw.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "order/record_cursor.h"
#include "progress/callback_progress.h"
#include "support/temp_dir.h"

namespace blendindex {
namespace {

using testing::read_file;

// The whole order through one cursor, as the file's bytes (little-endian on the machines tested).
std::string one_stream(const std::vector<std::uint64_t>& sizes, std::uint64_t total) {
    std::vector<BlendedIndexEntry> records(total);
    const record_cursor::opened opened = record_cursor::open(sizes, 0);
    EXPECT_EQ(opened.cursor->fill(records.data(), records.size()).written, total);
    return std::string(reinterpret_cast<const char*>(records.data()),
                       records.size() * sizeof(BlendedIndexEntry));
}

// pwrite that fails with ENOSPC from the writes_before_failing-th call on.
std::atomic<int> writes_before_failing{-1};
ssize_t failing_pwrite(int fd, const void* data, size_t size, off_t offset) {
    if (writes_before_failing.fetch_sub(1) == 0) {
        writes_before_failing.store(0);
        errno = ENOSPC;
        return -1;
    }
    return ::pwrite(fd, data, size, offset);
}

class sliced_draw_test : public testing::temp_dir_test {
  protected:
    struct drawn final {
        sliced_draw_result result;
        std::vector<std::uint64_t> counted;
        std::string bytes;
    };
    drawn draw(const std::vector<std::uint64_t>& sizes, std::uint64_t total, unsigned threads,
               slice_writes writes, const file_ops& ops) {
        const std::string name = path("index.bin");
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        callback_progress sink(nullptr);
        progress_bar progress(total, sink);
        drawn out;
        out.result = draw_in_slices(sizes, total, threads, writes, fd, ops, progress, out.counted);
        ::close(fd);
        out.bytes = read_file(name);
        return out;
    }
};

// Slices of many writes of 1 MiB each (2^16 records), so that the threads meet at the file many
// times; the writes in turns hand the file on in the order the threads ask for it, and every
// thread's turns come.
TEST_F(sliced_draw_test, every_way_of_writing_gives_one_stream) {
    std::vector<std::uint64_t> sizes(3000);
    for (std::size_t d = 0; d < sizes.size(); ++d) sizes[d] = 100 + (d * 7919) % 500;
    std::uint64_t total = 0;
    for (const std::uint64_t size : sizes) total += size;
    const std::string expected = one_stream(sizes, total);
    file_ops ops;
    ops.pwrite = ::pwrite;
    ops.ftruncate = ::ftruncate;
    for (const slice_writes writes : {slice_writes::at_once, slice_writes::in_turns}) {
        for (const unsigned threads : {1u, 2u, 4u, 7u}) {
            const drawn out = draw(sizes, total, threads, writes, ops);
            EXPECT_EQ(out.result.what, sliced_draw_result::fault::none);
            EXPECT_EQ(out.counted, sizes) << threads << " threads";
            ASSERT_EQ(out.bytes.size(), expected.size()) << threads << " threads";
            EXPECT_TRUE(out.bytes == expected) << threads << " threads";
        }
    }
}

// A write that fails while the others wait for their turns ends every thread (the test would
// hang otherwise), and the file keeps the leading records before the first gap.
TEST_F(sliced_draw_test, a_failed_write_in_turns_ends_every_thread) {
    const std::vector<std::uint64_t> sizes(100, 20'000);
    const std::uint64_t total = 2'000'000;
    const std::string expected = one_stream(sizes, total);
    file_ops ops;
    ops.pwrite = failing_pwrite;
    ops.ftruncate = ::ftruncate;
    for (const int before : {0, 1, 5, 17}) {
        writes_before_failing.store(before);
        const drawn out = draw(sizes, total, 4, slice_writes::in_turns, ops);
        EXPECT_EQ(out.result.what, sliced_draw_result::fault::write);
        EXPECT_EQ(out.result.status.error_number(), ENOSPC);
        EXPECT_LT(out.bytes.size(), expected.size());
        EXPECT_EQ(out.bytes.size() % sizeof(BlendedIndexEntry), 0u);
        EXPECT_TRUE(out.bytes == expected.substr(0, out.bytes.size())) << before;
    }
    writes_before_failing.store(-1);
}

}  // namespace
}  // namespace blendindex
