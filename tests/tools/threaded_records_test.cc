#include "threaded_records.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "index_files_fixture.h"
#include "index_verifier.h"
#include "library_handles.h"
#include "record_bytes.h"

namespace blendindex::tool {
namespace {

using blendindex::testing::read_file;

// Pieces small enough that a few thousand records make many slices and chunks of uneven
// lengths, each thread with more than one; chunks grow with the datasets from 100 on, up to 1,000
// records, and the ordered stream takes them up to 250 datasets.
constexpr threaded_layout small_pieces{.min_slice = 100,
                                       .block_records = 37,
                                       .min_chunk_records = 53,
                                       .max_chunk_records = 1000,
                                       .chunk_records_per_dataset = 10,
                                       .least_chunk_records_per_dataset = 4};

const std::vector<std::vector<std::uint64_t>> orders = {
    {5000}, {3000, 2001}, {1, 2999, 7, 0, 900, 3}, std::vector<std::uint64_t>(100, 41),
    std::vector<std::uint64_t>(250, 20)};

// Every count of threads but 2 is handed a cursor at start, as the command does, which the first
// thread draws through; 2 threads open their own.
std::string drawn(const std::vector<std::uint64_t>& sizes, std::uint64_t start,
                  std::uint64_t stop, unsigned threads, bool text, int fd,
                  threaded_path* path) {
    blendindex_order_options options;
    blendindex_order_options_init(&options);
    blendindex_cursor* at_start = nullptr;
    if (threads != 2) {
        EXPECT_EQ(blendindex_cursor_open(sizes.data(), sizes.size(), start, stop, &options,
                                         &at_start, nullptr, 0, nullptr),
                  BLENDINDEX_OK);
    }
    const stream_outcome outcome =
        stream_records_on_threads(record_order{sizes, &options}, start, stop, threads, text, fd,
                                  small_pieces, path, cursor_handle(at_start));
    return outcome.how == stream_outcome::end::written ? "written" : outcome.error;
}

// The records written through a file descriptor that the test reads back whole.
class threaded_records_test : public testing::index_files_test {
  protected:
    // Into a regular file, opened as the shell's '>' or '>>' would; starting after head.
    std::string into_file(const std::vector<std::uint64_t>& sizes, std::uint64_t start,
                          std::uint64_t stop, unsigned threads, bool text, bool append,
                          threaded_path& taken) {
        const std::string name = path("out");
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | (append ? O_APPEND : 0),
                              0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, "head", 4), 4);
        EXPECT_EQ(drawn(sizes, start, stop, threads, text, fd, &taken), "written");
        // What comes after the records lands after them, as after one stream.
        EXPECT_EQ(::write(fd, "tail", 4), 4);
        ::close(fd);
        return read_file(name);
    }
    // Through a pipe, read on a thread of the test.
    std::string into_pipe(const std::vector<std::uint64_t>& sizes, std::uint64_t start,
                          std::uint64_t stop, unsigned threads, bool text, threaded_path& path) {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        std::string got;
        std::thread reader([&] {
            char chunk[4096];
            for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) > 0;) got.append(chunk, n);
        });
        EXPECT_EQ(drawn(sizes, start, stop, threads, text, ends[1], &path), "written");
        ::close(ends[1]);
        reader.join();
        ::close(ends[0]);
        return got;
    }
};

TEST_F(threaded_records_test, every_output_gets_the_bytes_of_one_thread) {
    for (const std::vector<std::uint64_t>& sizes : orders) {
        std::uint64_t total = 0;
        for (const std::uint64_t size : sizes) total += size;
        for (const auto& [start, stop] : {std::pair<std::uint64_t, std::uint64_t>{0, total},
                                         {17, total - 5}}) {
            for (const bool text : {false, true}) {
                threaded_path path;
                const std::string one = into_pipe(sizes, start, stop, 1, text, path);
                ASSERT_EQ(path, threaded_path::one_thread);
                for (const unsigned threads : {2u, 4u, 7u}) {
                    SCOPED_TRACE(std::to_string(sizes.size()) + " datasets, " +
                                 std::to_string(threads) + " threads, text " +
                                 std::to_string(text) + ", from " + std::to_string(start));
                    EXPECT_EQ(into_pipe(sizes, start, stop, threads, text, path), one);
                    EXPECT_EQ(path, threaded_path::in_chunks);
                    EXPECT_EQ(into_file(sizes, start, stop, threads, text, false, path),
                              "head" + one + "tail");
                    EXPECT_EQ(path, text ? threaded_path::in_chunks : threaded_path::at_offsets);
                    // pwrite would ignore its offset in a file that appends every write.
                    EXPECT_EQ(into_file(sizes, start, stop, threads, text, true, path),
                              "head" + one + "tail");
                    EXPECT_EQ(path, threaded_path::in_chunks);
                }
            }
        }
    }
}

TEST_F(threaded_records_test, tiny_ranges_and_many_datasets_in_order_stay_on_one_thread) {
    threaded_path path;
    into_pipe({150}, 0, 150, 4, false, path);
    EXPECT_EQ(path, threaded_path::one_thread);  // under two slices of 100
    // One dataset more than chunks of 1,000 records take at 4 records a dataset.
    const std::vector<std::uint64_t> many(251, 20);
    const std::string one = into_pipe(many, 0, 5020, 1, false, path);
    EXPECT_EQ(into_pipe(many, 0, 5020, 4, false, path), one);
    EXPECT_EQ(path, threaded_path::one_thread);
    EXPECT_EQ(into_file(many, 0, 5020, 4, false, false, path), "head" + one + "tail");
    EXPECT_EQ(path, threaded_path::at_offsets);
}

// The ordered stream's chunks grow with the datasets, between 8 MiB and 64 MiB, and take the
// stream while they hold at least 4 records a dataset.
TEST(threaded_layout, chunks_grow_with_the_datasets) {
    const threaded_layout layout;
    for (const auto& [datasets, records] : {std::pair<std::size_t, std::size_t>{1, 1 << 19},
                                            {32768, 1 << 19},
                                            {100000, 1600000},
                                            {262144, 1 << 22},
                                            {1000000, 1 << 22},
                                            {~std::size_t{0}, 1 << 22}}) {
        EXPECT_EQ(layout.chunk_records(datasets), records) << datasets;
    }
    EXPECT_EQ(layout.chunk_records(1 << 20) / layout.least_chunk_records_per_dataset, 1u << 20);
}

// A reader that leaves ends every thread, and the stream says so rather than failing.
TEST_F(threaded_records_test, a_reader_that_leaves_ends_the_stream_quietly) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    blendindex_order_options options;
    blendindex_order_options_init(&options);
    const std::vector<std::uint64_t> sizes{3000, 2001};
    const stream_outcome outcome = stream_records_on_threads(record_order{sizes, &options}, 0,
                                                             5001, 4, false, ends[1], small_pieces);
    ::close(ends[1]);
    EXPECT_EQ(outcome.how, stream_outcome::end::reader_gone);
}

// A write that fails ends every thread, in order or at offsets: a device that is full, and a file
// that reaches the process's limit on file sizes halfway.
TEST_F(threaded_records_test, a_failed_write_of_any_thread_is_the_outcome) {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    threaded_path taken;
    EXPECT_EQ(drawn({3000, 2001}, 0, 5001, 4, false, full, &taken),
              "No space left on device (os error 28)");
    EXPECT_EQ(taken, threaded_path::in_chunks);
    ::close(full);

    const int file = ::open(path("limited").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    struct rlimit before;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit limited = before;
    limited.rlim_cur = 40000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const std::string outcome = drawn({3000, 2001}, 0, 5001, 4, false, file, &taken);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    EXPECT_EQ(outcome, "File too large (os error 27)");
    EXPECT_EQ(taken, threaded_path::at_offsets);
    ::close(file);
}

class threaded_verify_test : public testing::index_files_test {
  protected:
    std::string verify(const std::string& prefix, unsigned threads) {
        std::string error;
        const index_handle index = open_index(prefix, error);
        if (!index) return error;
        pass_progress quiet(progress_choice::none, "checking", 0, stderr);
        return check_records_on_threads(view_of(index.get(), prefix), quiet, threads, 37, 100)
            .value_or("ok");
    }
    // Overwrites the record at position with (9, 9).
    void damage(const std::string& prefix, std::uint64_t position) {
        const int fd = ::open((prefix + ".bin").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        unsigned char bytes[record_bytes] = {9, 0, 0, 0, 0, 0, 0, 0, 9};
        ASSERT_EQ(::pwrite(fd, bytes, sizeof bytes, static_cast<off_t>(position * record_bytes)),
                  static_cast<ssize_t>(sizeof bytes));
        ::close(fd);
    }
};

// Wherever the faults lie, in one slice or several, at a slice's first or last record, the one
// reported is the first in the file, in the words of one thread.
TEST_F(threaded_verify_test, reports_the_first_fault_of_the_file_whatever_the_threads) {
    const std::vector<std::vector<std::uint64_t>> damaged = {
        {0}, {4999}, {1250}, {1249, 1250}, {4000, 30, 2600}, {3751, 3750}};
    for (const auto& positions : damaged) {
        const std::string prefix = build({3000, 1999, 1});
        EXPECT_EQ(verify(prefix, 4), "ok");
        for (const std::uint64_t position : positions) damage(prefix, position);
        const std::string one = verify(prefix, 1);
        EXPECT_NE(one, "ok");
        for (const unsigned threads : {2u, 4u, 9u}) {
            EXPECT_EQ(verify(prefix, threads), one) << threads << " threads";
        }
    }
}

// Every thread's records count, and the bar reaches the whole file.
TEST_F(threaded_verify_test, the_progress_counts_the_records_of_every_thread) {
    const std::string prefix = build({3000, 2000});
    std::string error;
    const index_handle index = open_index(prefix, error);
    ASSERT_TRUE(index);
    std::FILE* sink = std::tmpfile();
    {
        pass_progress bar(progress_choice::bar, "checking", 5000, sink, 0);
        EXPECT_EQ(check_records_on_threads(view_of(index.get(), prefix), bar, 4, 37, 100),
                  std::nullopt);
    }
    std::fflush(sink);
    std::rewind(sink);
    std::string shown;
    for (int c; (c = std::fgetc(sink)) != EOF;) shown.push_back(static_cast<char>(c));
    std::fclose(sink);
    EXPECT_NE(shown.find("100%"), std::string::npos) << shown;
}

}  // namespace
}  // namespace blendindex::tool
