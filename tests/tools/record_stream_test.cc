/*
 * Runs the records command inside the test process, and the stream functions beneath it directly,
 * to check the bytes, the exit status and how a stream ends. run() collects the command's output
 * and decode() turns binary output into values, two per record, which can be compared with the
 * library's own seeding. The last test writes to a pipe without a reader and to a full device,
 * which must give different outcomes.
 */
#include "record_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "blendindex.h"
#include "commands.h"
#include "library_handles.h"
#include "record_bytes.h"

namespace blendindex::tool {
namespace {

// What `blendindex ARGS...` writes to standard output, and its exit status.
struct tool_run final {
    int status;
    std::string out;
};

tool_run run(std::vector<std::string_view> args) {
    std::FILE* out = std::tmpfile();
    // Messages go to a file of their own that is dropped, so they mix with neither the records nor
    // the test's output.
    std::FILE* err = std::tmpfile();
    tool_streams streams;
    streams.out = out;
    streams.err = err;
    const int status = run_tool(args, streams);
    std::fflush(out);
    std::string text;
    std::rewind(out);
    // c is an int so that a 0xff byte, which binary records may hold, stays distinct from EOF.
    for (int c; (c = std::fgetc(out)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(out);
    std::fclose(err);
    return {status, text};
}

std::vector<std::uint64_t> decode(const std::string& bytes) {
    std::vector<std::uint64_t> values;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // A tail shorter than 8 bytes is left out, so the read never passes the end of the string.
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        values.push_back(file_value(data + i));
    }
    return values;
}

TEST(records_command, seeds_each_record_as_the_library_does) {
    // An upsampled blend over several batches: the seeded records are the plain ones turned into
    // the samples they stand for in datasets of the real sizes.
    const std::vector<std::uint64_t> sizes{5000, 3};
    const tool_run plain = run({"records", "5000", "3", "--epochs", "1.5,1000", "--start", "7"});
    const tool_run seeded =
        run({"records", "5000", "3", "--epochs", "1.5,1000", "--start", "7", "--seed", "42"});
    ASSERT_EQ(plain.status, 0);
    ASSERT_EQ(seeded.status, 0);
    std::vector<std::uint64_t> expected = decode(plain.out);
    // 5000 * 1.5 = 7500 and 3 * 1000 = 3000 records, less the 7 skipped by --start, make 10,493
    // records or 20,986 values.
    ASSERT_EQ(expected.size(), 2 * (7500 + 3000 - 7));
    // Rewrites the plain records in place. It takes the datasets' real sizes, not the upsampled
    // counts, and a number of records, hence half the values.
    ASSERT_EQ(blendindex_seeded_samples(sizes.data(), sizes.size(), 42, expected.data(),
                                        expected.size() / 2),
              BLENDINDEX_OK);
    EXPECT_EQ(decode(seeded.out), expected);
}

TEST(records_command, text_is_a_line_per_record) {
    std::string text;
    const std::uint64_t records[] = {0, 0, 1, 18446744073709551615u, 12, 7};
    append_text_records(records, text);
    EXPECT_EQ(text, "0 0\n1 18446744073709551615\n12 7\n");
    // The range is half-open: --start 1 --stop 3 gives the two records at positions 1 and 2.
    EXPECT_EQ(run({"records", "3", "1", "--text", "--start", "1", "--stop", "3"}).out,
              "1 0\n0 1\n");
}

TEST(records_command, a_reader_that_leaves_ends_the_stream_without_a_signal) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    ::close(pipe_ends[0]);
    const std::vector<std::uint64_t> sizes{1000000, 1000000};
    blendindex_cursor* opened = nullptr;
    ASSERT_EQ(blendindex_cursor_open(sizes.data(), sizes.size(), 0, BLENDINDEX_END, nullptr,
                                     &opened, nullptr, 0, nullptr),
              BLENDINDEX_OK);
    // The handle owns the cursor from here on, so a failed assertion further down still releases
    // it.
    const cursor_handle cursor(opened);
    // With SIGPIPE's default action the test would die here.
    const stream_outcome outcome = stream_records(cursor.get(), false, pipe_ends[1]);
    ::close(pipe_ends[1]);
    EXPECT_EQ(outcome.how, stream_outcome::end::reader_gone);
    // The first batch was drawn before its write failed, and no second one was drawn after it.
    EXPECT_EQ(blendindex_cursor_position(cursor.get()), stream_batch_records);

    // On Linux each write to this device fails with ENOSPC, so a single byte is enough to get an
    // error.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const stream_outcome failed = write_all(full, "x");
    ::close(full);
    EXPECT_EQ(failed.how, stream_outcome::end::failed);
    EXPECT_EQ(failed.error, "No space left on device (os error 28)");
}

}  // namespace
}  // namespace blendindex::tool
