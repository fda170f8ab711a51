// The build with results: its status and message, its options, its progress modes and its
// cancellation.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/magic.h>  // TMPFS_MAGIC
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "api/entry_point.h"
#include "support/child_process.h"
#include "support/fake_display.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace blendindex {
namespace {

using testing::fake_display;
using testing::file_exists;

// The outcome of one build: its status, its message and what reached standard error.
struct outcome final {
    int status;
    std::string message;
    std::string written;
};

class build_api_test : public testing::temp_dir_test {
  protected:
    outcome build(const std::vector<std::uint64_t>& sizes, const std::string& prefix,
                  const blendindex_build_options* options) {
        testing::stderr_capture capture;
        char message[512];
        std::size_t length = 0;
        const int status =
            run_build(sizes.data(), sizes.size(), prefix.data(), prefix.size(), options, message,
                      sizeof message, &length, real_file_ops(), display.registry());
        EXPECT_EQ(std::strlen(message), length);
        return {status, message, capture.text()};
    }

    // The names in the directory, hidden temporaries included.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir())) {
            found.push_back(entry.path().filename().string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    static blendindex_build_options options_with(int progress) {
        blendindex_build_options options;
        blendindex_build_options_init(&options);
        options.progress = progress;
        return options;
    }

    fake_display display;
};

TEST(message_buffer, is_cut_safely_at_every_capacity) {
    // Two-, three- and four-byte characters at the end, where a cut may fall inside one.
    const std::string text = "Failed: caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e";
    for (std::size_t capacity = 0; capacity <= text.size() + 2; ++capacity) {
        SCOPED_TRACE(capacity);
        std::vector<char> buffer(capacity + 1, '#');
        std::size_t length = 0;
        fill_message(text, capacity == 0 ? nullptr : buffer.data(), capacity, &length);
        EXPECT_EQ(length, text.size());
        EXPECT_EQ(buffer[capacity], '#') << "nothing is written past the capacity";
        if (capacity == 0) continue;
        const std::string kept(buffer.data());
        EXPECT_LT(kept.size(), capacity);
        EXPECT_TRUE(text.starts_with(kept));
        // The cut never leaves the first bytes of a character without the rest: what follows
        // the kept text starts a character (or nothing follows).
        if (kept.size() < text.size()) {
            EXPECT_NE(static_cast<unsigned char>(text[kept.size()]) & 0xC0, 0x80);
            EXPECT_GE(kept.size() + 4, capacity) << "no more is cut than one character";
        }
    }
}

TEST_F(build_api_test, a_failed_build_fills_the_message_as_the_text_is_cut_anywhere) {
    const std::string prefix = path("no/such/dir/blend");
    const std::string diagnostic =
        "Failed to create blended data set index input.json file.: No such file or directory (os "
        "error 2)";
    const std::uint64_t sizes[] = {3, 1};
    for (std::size_t capacity :
         {std::size_t{0}, std::size_t{1}, std::size_t{6}, std::size_t{57}, std::size_t{58},
          std::size_t{59}, diagnostic.size(), diagnostic.size() + 1}) {
        SCOPED_TRACE(capacity);
        std::vector<char> buffer(capacity + 1, '#');
        std::size_t length = 0;
        const blendindex_build_options options = options_with(BLENDINDEX_PROGRESS_NONE);
        EXPECT_EQ(run_build(sizes, 2, prefix.data(), prefix.size(), &options,
                            capacity == 0 ? nullptr : buffer.data(), capacity, &length),
                  BLENDINDEX_IO_ERROR);
        EXPECT_EQ(length, diagnostic.size());
        EXPECT_EQ(buffer[capacity], '#');
        if (capacity > 0) {
            EXPECT_EQ(std::string(buffer.data()), diagnostic.substr(0, capacity - 1));
        }
    }
}

TEST_F(build_api_test, the_options_struct_is_checked_for_its_size) {
    struct sized final {
        blendindex_build_options options;
        unsigned char newer_fields[16];
    };
    const std::string wrong = "Failed to read blended data set index options.: options.size is ";
    // The first version of the struct ended with epochs; later fields take their defaults.
    const std::size_t first = offsetof(blendindex_build_options, writer_thread);
    const std::string known = std::to_string(sizeof(blendindex_build_options));
    struct size_case final {
        std::size_t size;
        unsigned char newer_byte;
        int status;
        std::string message;
    };
    for (const size_case& c : {
             size_case{0, 0, BLENDINDEX_INVALID_ARGUMENT,
                       wrong + "0, less than the " + std::to_string(first) +
                           " bytes of the first version"},
             size_case{first - 1, 0, BLENDINDEX_INVALID_ARGUMENT,
                       wrong + std::to_string(first - 1) + ", less than the " +
                           std::to_string(first) + " bytes of the first version"},
             size_case{first, 0, BLENDINDEX_OK, ""},
             size_case{sizeof(blendindex_build_options), 0, BLENDINDEX_OK, ""},
             size_case{sizeof(sized), 0, BLENDINDEX_OK, ""},
             size_case{sizeof(sized), 1, BLENDINDEX_INVALID_ARGUMENT,
                       wrong + std::to_string(sizeof(sized)) + " and the bytes past the " + known +
                           " this library knows are not all zero"},
         }) {
        SCOPED_TRACE(c.size);
        sized given{};
        blendindex_build_options_init(&given.options);
        given.options.progress = BLENDINDEX_PROGRESS_NONE;
        given.options.size = c.size;
        given.newer_fields[15] = c.newer_byte;
        const std::string prefix = path("sized");
        const outcome result = build({3, 1}, prefix, &given.options);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.message, c.message);
        // A struct too short to say its progress mode reports as the default, the line, does.
        const bool says_mode = c.size >= offsetof(blendindex_build_options, progress) + sizeof(int);
        EXPECT_EQ(result.written, says_mode || c.status == BLENDINDEX_OK ? "" : c.message + "\n");
        EXPECT_EQ(file_exists(prefix + ".meta.json"), c.status == BLENDINDEX_OK);
        std::filesystem::remove_all(dir());
        std::filesystem::create_directory(dir());
    }
}

// Arguments that make no index fail before any file of the prefix is touched: the weighted index
// that was there stays byte for byte, and only the line mode says anything on standard error.
TEST_F(build_api_test, arguments_that_make_no_index_leave_the_index_that_was_there) {
    const auto with = [](int progress, auto&& change) {
        blendindex_build_options options = options_with(progress);
        change(options);
        return options;
    };
    const double epochs[] = {1, -1};
    const double huge_epochs[] = {1e19, 1e19};
    const double nan_weights[] = {NAN, 1};
    const std::string read = "Failed to read blended data set index options.: ";
    const std::string plan = "Failed to compute blended data set index counts.: ";
    const std::uint64_t max = UINT64_MAX;
    struct refusal final {
        std::string message;
        int status;
        std::function<void(blendindex_build_options&)> change;
        std::vector<std::uint64_t> sizes = {3, 1};
    };
    const refusal refusals[] = {
        {read + "unknown progress mode 7", BLENDINDEX_INVALID_ARGUMENT,
         [](auto& o) { o.progress = 7; }},
        {read + "the progress mode is BLENDINDEX_PROGRESS_CALLBACK without a callback",
         BLENDINDEX_INVALID_ARGUMENT, [](auto& o) { o.progress = BLENDINDEX_PROGRESS_CALLBACK; }},
        {read + "options.size is 12, less than the " +
             std::to_string(offsetof(blendindex_build_options, writer_thread)) +
             " bytes of the first version",
         BLENDINDEX_INVALID_ARGUMENT, [](auto& o) { o.size = 12; }},
        {read + "unknown blend 3", BLENDINDEX_INVALID_ARGUMENT, [](auto& o) { o.blend = 3; }},
        {"Failed to build blended data set index.: options.weights is null but its length is not "
         "0",
         BLENDINDEX_INVALID_ARGUMENT, [](auto& o) { o.blend = BLENDINDEX_BLEND_WEIGHTED; }},
        {plan + "the epoch count of dataset 1 is -1, not a finite number of 0 or more",
         BLENDINDEX_INVALID_ARGUMENT,
         [&](auto& o) {
             o.blend = BLENDINDEX_BLEND_EPOCHS;
             o.epochs = epochs;
         }},
        {plan + "the weight of dataset 0 is nan, not a finite number of 0 or more",
         BLENDINDEX_INVALID_ARGUMENT,
         [&](auto& o) {
             o.blend = BLENDINDEX_BLEND_WEIGHTED;
             o.weights = nan_weights;
             o.samples = 8;
         }},
        {plan + "dataset 0: 3 x 1e+19 epochs is more than 18446744073709551615 samples",
         BLENDINDEX_TOO_LARGE,
         [&](auto& o) {
             o.blend = BLENDINDEX_BLEND_EPOCHS;
             o.epochs = huge_epochs;
         }},
        {"Failed to count blended data set index samples.: the dataset sizes add up to more than "
         "18446744073709551615 samples",
         BLENDINDEX_TOO_LARGE,
         [](auto&) {},
         {max, 1}},
        {"Failed to count blended data set index samples.: 1152921504606846976 samples need more "
         "than 18446744073709551615 bytes of index",
         BLENDINDEX_TOO_LARGE,
         [](auto& o) { o.reuse = 1; },
         {1152921504606846976u}},
    };
    const std::string prefix = path("blend");
    const double weights[] = {1, 3};
    const blendindex_build_options weighted = with(BLENDINDEX_PROGRESS_NONE, [&](auto& o) {
        o.blend = BLENDINDEX_BLEND_WEIGHTED;
        o.weights = weights;
        o.samples = 8;
    });
    ASSERT_EQ(build({3, 1}, prefix, &weighted).status, BLENDINDEX_OK);
    const auto before = testing::directory_stamps(dir());
    for (const refusal& c : refusals) {
        for (const int progress : {BLENDINDEX_PROGRESS_LINE, BLENDINDEX_PROGRESS_NONE}) {
            SCOPED_TRACE(c.message + (progress == BLENDINDEX_PROGRESS_LINE ? " (line)" : ""));
            const blendindex_build_options options = with(progress, c.change);
            const outcome result = build(c.sizes, prefix, &options);
            EXPECT_EQ(result.status, c.status);
            EXPECT_EQ(result.message, c.message);
            const bool line = progress == BLENDINDEX_PROGRESS_LINE && options.progress != 7 &&
                              options.progress != BLENDINDEX_PROGRESS_CALLBACK;
            EXPECT_EQ(result.written, line ? result.message + "\n" : "");
            EXPECT_TRUE(testing::directory_stamps(dir()) == before);
        }
    }
}

TEST_F(build_api_test, only_the_line_writes_to_standard_error) {
    const auto report_nothing = [](void*, std::uint64_t, std::uint64_t) { return 0; };
    for (const int mode :
         {BLENDINDEX_PROGRESS_LINE, BLENDINDEX_PROGRESS_NONE, BLENDINDEX_PROGRESS_CALLBACK}) {
        SCOPED_TRACE(mode);
        display.take();
        blendindex_build_options options = options_with(mode);
        options.progress_callback = report_nothing;
        const outcome built = build({3, 1}, path("blend"), &options);
        EXPECT_EQ(built.status, BLENDINDEX_OK);
        EXPECT_EQ(built.message, "");
        const outcome failed = build({3, 1}, path("no/such/dir/blend"), &options);
        EXPECT_EQ(failed.status, BLENDINDEX_IO_ERROR);
        EXPECT_EQ(failed.message,
                  "Failed to create blended data set index input.json file.: No such file or "
                  "directory (os error 2)");
        // The line goes to the fake display, the diagnostic to standard error itself.
        const std::string drawn = display.take();
        EXPECT_EQ(built.written, "");
        if (mode == BLENDINDEX_PROGRESS_LINE) {
            EXPECT_NE(drawn, "");
            EXPECT_EQ(failed.written, failed.message + "\n") << "as sample writes it";
        } else {
            EXPECT_EQ(drawn, "");
            EXPECT_EQ(failed.written, "");
        }
    }
}

TEST_F(build_api_test, the_callback_counts_up_to_the_total) {
    struct seen final {
        std::vector<std::uint64_t> done;
        std::uint64_t total = 0;
    } calls;
    blendindex_build_options options = options_with(BLENDINDEX_PROGRESS_CALLBACK);
    options.progress_context = &calls;
    options.progress_callback = [](void* context, std::uint64_t done, std::uint64_t total) {
        auto* into = static_cast<seen*>(context);
        into->done.push_back(done);
        into->total = total;
        return 0;
    };
    const outcome result = build({300000, 200000, 7}, path("blend"), &options);
    ASSERT_EQ(result.status, BLENDINDEX_OK);
    EXPECT_EQ(calls.total, 500007u);
    ASSERT_FALSE(calls.done.empty());
    EXPECT_EQ(calls.done.front(), 0u);
    EXPECT_EQ(calls.done.back(), 500007u);
    EXPECT_TRUE(std::is_sorted(calls.done.begin(), calls.done.end()));
}

// A cancelled build fails with its own status, leaves no meta file (also none of an earlier
// build) and no temporary, and the next build of the prefix works.
TEST_F(build_api_test, cancelling_leaves_no_meta_file_and_no_temporary) {
    const int raised = 1;
    blendindex_build_options by_flag = options_with(BLENDINDEX_PROGRESS_NONE);
    by_flag.cancel = &raised;
    // The callback that says stop is not called again, not even with the records drawn by then.
    int calls = 0;
    blendindex_build_options by_callback = options_with(BLENDINDEX_PROGRESS_CALLBACK);
    by_callback.progress_context = &calls;
    by_callback.progress_callback = [](void* context, std::uint64_t, std::uint64_t) {
        return ++*static_cast<int*>(context);
    };
    blendindex_build_options on_the_line = options_with(BLENDINDEX_PROGRESS_LINE);
    on_the_line.cancel = &raised;
    const std::string prefix = path("blend");
    for (const blendindex_build_options* options : {&by_flag, &by_callback, &on_the_line}) {
        ASSERT_EQ(build({2, 1}, prefix, nullptr).status, BLENDINDEX_OK);
        const outcome result = build({3000000, 1000000}, prefix, options);
        EXPECT_EQ(result.status, BLENDINDEX_CANCELLED);
        EXPECT_EQ(result.message,
                  "Failed to build blended data set index.: cancelled by the caller");
        EXPECT_EQ(names(), (std::vector<std::string>{"blend.bin", "blend.input.json"}));
        EXPECT_LT(std::filesystem::file_size(prefix + ".bin"), 16u * 4000000);
        EXPECT_EQ(testing::without_progress(result.written),
                  options->progress == BLENDINDEX_PROGRESS_LINE ? result.message + "\n" : "");
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(std::string(status_text(BLENDINDEX_CANCELLED)), "cancelled");
    EXPECT_EQ(build({2, 1}, prefix, nullptr).status, BLENDINDEX_OK);
}

// The whole index is reserved at the start, so a file size limit fails the build there, and the
// SIGXFSZ that the reservation raises is held off.
TEST_F(build_api_test, a_file_size_limit_fails_the_build_instead_of_killing_the_host) {
    const std::string prefix = path("blend");
    const std::string outcome = testing::run_in_child({}, [&] {
        const rlimit limit{65536, 65536};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("no limit");
        const std::uint64_t sizes[] = {100000};
        char message[256];
        blendindex_build_options options;
        blendindex_build_options_init(&options);
        options.progress = BLENDINDEX_PROGRESS_NONE;
        const int status = run_build(sizes, 1, prefix.data(), prefix.size(), &options, message,
                                     sizeof message, nullptr);
        return std::to_string(status) + " " + message;
    });
    EXPECT_EQ(outcome, std::to_string(BLENDINDEX_IO_ERROR) +
                           " Failed to create blended data set index bin file.: File too large (os "
                           "error 27)");
    EXPECT_FALSE(file_exists(prefix + ".meta.json"));
}

// With a writer thread the index holds the same bytes, written in runs of whole 8 KiB buffers of
// at most 1 MiB (the last one whatever is left); the thread's first error ends the build at its
// step, and a cancelled build leaves no meta file.
TEST_F(build_api_test, a_writer_thread_writes_the_same_index) {
    static int writes_left;
    static std::vector<std::size_t> write_sizes;
    file_ops counted = real_file_ops();
    counted.write = [](int fd, const void* data, std::size_t size) -> ssize_t {
        if (testing::path_ends_with(fd, ".bin")) {
            if (writes_left-- == 0) {
                errno = ENOSPC;
                return -1;
            }
            write_sizes.push_back(size);
        }
        return ::write(fd, data, size);
    };
    // More records than the ring of buffers holds, and a last buffer that is not full.
    const std::vector<std::uint64_t> sizes = {700001, 500000, 123};
    std::vector<std::string> bytes;
    std::vector<std::vector<std::size_t>> pieces;
    for (const int thread : {0, 1}) {
        blendindex_build_options options = options_with(BLENDINDEX_PROGRESS_NONE);
        options.writer_thread = thread;
        writes_left = -1;
        write_sizes.clear();
        const std::string prefix = path("blend" + std::to_string(thread));
        ASSERT_EQ(run_build(sizes.data(), sizes.size(), prefix.data(), prefix.size(), &options,
                            nullptr, 0, nullptr, counted, display.registry()),
                  BLENDINDEX_OK);
        bytes.push_back(testing::read_file(prefix + ".bin"));
        pieces.push_back(write_sizes);
    }
    EXPECT_EQ(bytes[0].size(), 16u * 1200124);
    EXPECT_TRUE(bytes[0] == bytes[1]);
    ASSERT_GT(pieces[0].size(), 1u);
    EXPECT_THAT(std::vector(pieces[0].begin(), pieces[0].end() - 1), ::testing::Each(8192u));
    ASSERT_GT(pieces[1].size(), 1u);
    for (std::size_t i = 0; i + 1 < pieces[1].size(); ++i) {
        EXPECT_EQ(pieces[1][i] % 8192, 0u) << "write " << i;
        EXPECT_LE(pieces[1][i], std::size_t{1} << 20) << "write " << i;
    }
    EXPECT_GT(*std::max_element(pieces[1].begin(), pieces[1].end()), 8192u) << "runs are joined";

    blendindex_build_options options = options_with(BLENDINDEX_PROGRESS_NONE);
    options.writer_thread = 1;
    writes_left = 3;
    write_sizes.clear();
    char message[256];
    const std::string prefix = path("full");
    EXPECT_EQ(run_build(sizes.data(), sizes.size(), prefix.data(), prefix.size(), &options, message,
                        sizeof message, nullptr, counted, display.registry()),
              BLENDINDEX_IO_ERROR);
    EXPECT_STREQ(message,
                 "Failed to write blended data set index bin file.: No space left on device (os "
                 "error 28)");
    EXPECT_FALSE(file_exists(prefix + ".meta.json"));
    ASSERT_EQ(write_sizes.size(), 3u);
    EXPECT_EQ(std::filesystem::file_size(prefix + ".bin"),
              std::accumulate(write_sizes.begin(), write_sizes.end(), std::size_t{0}))
        << "trimmed to the writes";

    const int raised = 1;
    options.cancel = &raised;
    EXPECT_EQ(build(sizes, prefix, &options).status, BLENDINDEX_CANCELLED);
    EXPECT_FALSE(file_exists(prefix + ".meta.json"));
}

// With a writer thread the index is reserved a part at a time while the loop draws, and written
// only as far as it is reserved: a disk too small fails the reservation at any part, never a
// write, and the call then ends as one reserved up front does, at the index's creation and with
// an empty file. A file system that cannot reserve has the rest written as it comes.
TEST_F(build_api_test, a_writer_thread_reserves_the_index_ahead_of_its_writes) {
    struct reserved_part final {
        off_t offset;
        off_t length;
    };
    static std::vector<reserved_part> parts;
    static off_t fails_from;
    static int error;
    static off_t reserved_end;
    static bool wrote_past_the_reservation;
    file_ops ops = real_file_ops();
    ops.fallocate = [](int fd, int mode, off_t offset, off_t length) {
        // The check of the file system's largest file punches a hole, which reserves nothing.
        if (mode != 0) return ::fallocate(fd, mode, offset, length);
        if (offset >= fails_from) {
            errno = error;
            return -1;
        }
        // A slow reservation, so that the loop has drawn past a part when it is made.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        parts.push_back({offset, length});
        reserved_end = offset + length;
        return ::fallocate(fd, mode, offset, length);
    };
    ops.write = [](int fd, const void* data, std::size_t size) -> ssize_t {
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        if (testing::path_ends_with(fd, ".bin") && at + static_cast<off_t>(size) > reserved_end) {
            wrote_past_the_reservation = true;
        }
        return ::write(fd, data, size);
    };
    // Three parts of at most 8 MiB: 1,200,124 records of 16 bytes.
    const std::vector<std::uint64_t> sizes = {700001, 500000, 123};
    const off_t length = 16 * 1200124;
    const off_t part = off_t{8} << 20;
    struct reservation_case final {
        off_t fails_from;
        int error;
        int status;
        std::size_t parts;
    };
    for (const reservation_case& c : {
             reservation_case{length, 0, BLENDINDEX_OK, 3},
             reservation_case{part, EOPNOTSUPP, BLENDINDEX_OK, 1},
             reservation_case{0, ENOSPC, BLENDINDEX_IO_ERROR, 0},
             reservation_case{2 * part, ENOSPC, BLENDINDEX_IO_ERROR, 2},
         }) {
        SCOPED_TRACE(std::to_string(c.fails_from) + " " + std::to_string(c.error));
        parts.clear();
        fails_from = c.fails_from;
        error = c.error;
        reserved_end = 0;
        wrote_past_the_reservation = false;
        blendindex_build_options options = options_with(BLENDINDEX_PROGRESS_NONE);
        options.writer_thread = 1;
        char message[256];
        const std::string prefix = path("blend");
        ASSERT_EQ(run_build(sizes.data(), sizes.size(), prefix.data(), prefix.size(), &options,
                            message, sizeof message, nullptr, ops, display.registry()),
                  c.status);
        ASSERT_EQ(parts.size(), c.parts);
        EXPECT_EQ(wrote_past_the_reservation, c.error == EOPNOTSUPP);
        if (c.status == BLENDINDEX_OK) {
            for (std::size_t i = 0; i < parts.size(); ++i) {
                EXPECT_EQ(parts[i].offset, static_cast<off_t>(i) * part);
                EXPECT_EQ(parts[i].length, std::min(part, length - parts[i].offset));
            }
            EXPECT_EQ(std::filesystem::file_size(prefix + ".bin"),
                      static_cast<std::size_t>(length));
            continue;
        }
        EXPECT_STREQ(message,
                     "Failed to create blended data set index bin file.: No space left on device "
                     "(os error 28)");
        EXPECT_EQ(std::filesystem::file_size(prefix + ".bin"), 0u);
        EXPECT_FALSE(file_exists(prefix + ".meta.json"));
    }
}

// Sizes that add up to total over count datasets, spread over three decades as real blends are.
std::vector<std::uint64_t> spread_sizes(std::size_t count, std::uint64_t total) {
    std::vector<std::uint64_t> sizes(count);
    std::uint64_t weights = 0;
    for (std::size_t d = 0; d < count; ++d) weights += (sizes[d] = 1 + d * 7919 % 1000);
    std::uint64_t assigned = 0;
    for (std::uint64_t& size : sizes) assigned += (size = size * total / weights);
    sizes[0] += total - assigned;
    return sizes;
}

// Threads draw slices of the order at their offsets: the files are those of one thread, byte for
// byte, at every dataset count and for thread counts that do and do not divide the records, also
// when there are fewer records than would give each thread a write of its own (zero records, one
// record), also over an index that is there; the progress callback counts the records of all
// threads up to the total, on the calling thread; nothing is left beside the index.
TEST_F(build_api_test, threads_write_the_index_of_one_thread) {
    struct seen final {
        std::uint64_t last = 0;
        std::uint64_t total = 0;
        bool sorted = true;
        std::thread::id thread;
        bool one_thread = true;
    };
    const auto counting = [](void* context, std::uint64_t done, std::uint64_t total) {
        auto* into = static_cast<seen*>(context);
        into->sorted = into->sorted && done >= into->last;
        into->last = done;
        into->total = total;
        into->one_thread = into->one_thread && into->thread == std::this_thread::get_id();
        return 0;
    };
    const std::vector<std::vector<std::uint64_t>> blends = {
        {},
        {1},
        {700001},
        spread_sizes(2, 400003),
        spread_sizes(100, 500000),
        spread_sizes(2419, 300000),
    };
    for (const std::vector<std::uint64_t>& sizes : blends) {
        const std::uint64_t total = std::accumulate(sizes.begin(), sizes.end(), std::uint64_t{0});
        std::vector<std::string> files;
        for (const int threads : {1, 2, 3, 4, 7}) {
            SCOPED_TRACE(std::to_string(sizes.size()) + " datasets, " + std::to_string(threads) +
                         " threads");
            seen calls;
            calls.thread = std::this_thread::get_id();
            blendindex_build_options options = options_with(BLENDINDEX_PROGRESS_CALLBACK);
            options.progress_callback = counting;
            options.progress_context = &calls;
            options.threads = threads;
            const std::string prefix = path("t" + std::to_string(threads));
            ASSERT_EQ(build(sizes, prefix, &options).status, BLENDINDEX_OK);
            // Over an index that is there, the threads write a temporary that takes its name.
            if (threads == 4) {
                calls = seen{};
                calls.thread = std::this_thread::get_id();
                ASSERT_EQ(build(sizes, prefix, &options).status, BLENDINDEX_OK);
            }
            EXPECT_EQ(calls.total, total);
            EXPECT_EQ(calls.last, total);
            EXPECT_TRUE(calls.sorted);
            EXPECT_TRUE(calls.one_thread);
            files.push_back(testing::read_file(prefix + ".bin") + "|" +
                            testing::read_file(prefix + ".input.json") + "|" +
                            testing::read_file(prefix + ".meta.json"));
            EXPECT_TRUE(files.back() == files.front());
        }
        EXPECT_EQ(names().size(), 3u * 5) << "the three files of each build, nothing else";
        std::filesystem::remove_all(dir());
        std::filesystem::create_directory(dir());
    }
}

// An index that is a FIFO gets its records in order, as one stream, whatever the threads.
TEST_F(build_api_test, threads_give_a_fifo_one_stream) {
    const std::vector<std::uint64_t> sizes = spread_sizes(100, 400000);
    const std::string prefix = path("piped");
    ASSERT_EQ(::mkfifo((prefix + ".bin").c_str(), 0600), 0);
    std::string piped;
    std::thread reader([&] {
        const int fd = ::open((prefix + ".bin").c_str(), O_RDONLY | O_CLOEXEC);
        char chunk[65536];
        for (ssize_t got; fd >= 0 && (got = ::read(fd, chunk, sizeof chunk)) > 0;) {
            piped.append(chunk, static_cast<std::size_t>(got));
        }
        if (fd >= 0) ::close(fd);
    });
    blendindex_build_options options = options_with(BLENDINDEX_PROGRESS_NONE);
    options.threads = 4;
    const outcome result = build(sizes, prefix, &options);
    reader.join();
    ASSERT_EQ(result.status, BLENDINDEX_OK) << result.message;
    ASSERT_EQ(build(sizes, path("file"), nullptr).status, BLENDINDEX_OK);
    EXPECT_TRUE(piped == testing::read_file(path("file.bin")));
}

// With threads, a failed write ends the build at its step and leaves the records before the
// first gap, the leading records of the order; a failed reservation ends it as one up front
// does; a cancelled build leaves no meta file and no temporary; a count of threads out of range
// is refused before any file is touched.
TEST_F(build_api_test, threads_fail_and_stop_as_one_thread_does) {
    static int writes_left;
    file_ops failing = real_file_ops();
    failing.pwrite = [](int fd, const void* data, std::size_t size, off_t offset) -> ssize_t {
        // A disk that fills up: every write after the first few fails.
        if (__atomic_sub_fetch(&writes_left, 1, __ATOMIC_RELAXED) < 0) {
            errno = ENOSPC;
            return -1;
        }
        return ::pwrite(fd, data, size, offset);
    };
    const std::vector<std::uint64_t> sizes = spread_sizes(2419, 1000000);
    const std::string whole = path("whole");
    ASSERT_EQ(build(sizes, whole, nullptr).status, BLENDINDEX_OK);
    const std::string expected = testing::read_file(whole + ".bin");

    blendindex_build_options options = options_with(BLENDINDEX_PROGRESS_NONE);
    options.threads = 4;
    writes_left = 5;
    char message[256];
    const std::string prefix = path("full");
    ASSERT_EQ(run_build(sizes.data(), sizes.size(), prefix.data(), prefix.size(), &options, message,
                        sizeof message, nullptr, failing, display.registry()),
              BLENDINDEX_IO_ERROR);
    EXPECT_STREQ(message,
                 "Failed to write blended data set index bin file.: No space left on device (os "
                 "error 28)");
    EXPECT_FALSE(file_exists(prefix + ".meta.json"));
    const std::string left = testing::read_file(prefix + ".bin");
    EXPECT_LT(left.size(), expected.size());
    EXPECT_TRUE(left == expected.substr(0, left.size())) << "the leading records, no gap";

    // The index is reserved whole before the threads start: a disk too small fails the build at
    // the index's creation with an empty file, and a file system that cannot reserve takes the
    // records as they come.
    static off_t fails_beyond;
    static int reserve_error;
    file_ops reserving = real_file_ops();
    reserving.fallocate = [](int fd, int mode, off_t offset, off_t length) {
        if (offset + length > fails_beyond) {
            errno = reserve_error;
            return -1;
        }
        return ::fallocate(fd, mode, offset, length);
    };
    for (const int error : {ENOSPC, EOPNOTSUPP}) {
        fails_beyond = static_cast<off_t>(expected.size() / 2);
        reserve_error = error;
        const std::string reserved = path("reserved");
        const int status =
            run_build(sizes.data(), sizes.size(), reserved.data(), reserved.size(), &options,
                      message, sizeof message, nullptr, reserving, display.registry());
        if (error == EOPNOTSUPP) {
            EXPECT_EQ(status, BLENDINDEX_OK);
            EXPECT_TRUE(testing::read_file(reserved + ".bin") == expected);
        } else {
            EXPECT_EQ(status, BLENDINDEX_IO_ERROR);
            EXPECT_STREQ(message,
                         "Failed to create blended data set index bin file.: No space left on "
                         "device (os error 28)");
            EXPECT_EQ(std::filesystem::file_size(reserved + ".bin"), 0u);
            EXPECT_FALSE(file_exists(reserved + ".meta.json"));
        }
        for (const char* suffix : {".bin", ".input.json", ".meta.json"}) {
            std::filesystem::remove(reserved + suffix);
        }
    }

    // On tmpfs, where reserving allocates the pages, the threads reserve nothing: the check of the
    // free space still fails a file system too small at the start with an empty file, and one
    // that others fill later fails a write, which leaves the leading records.
    static int reservations;
    static bool little_room;
    file_ops tmpfs = failing;
    tmpfs.fstatfs = [](int fd, struct statfs* info) {
        const int got = ::fstatfs(fd, info);
        info->f_type = TMPFS_MAGIC;
        return got;
    };
    tmpfs.fstatvfs = [](int fd, struct statvfs* info) {
        const int got = ::fstatvfs(fd, info);
        if (little_room) info->f_bavail = 64;
        return got;
    };
    tmpfs.fallocate = [](int fd, int mode, off_t offset, off_t length) {
        if (mode == 0) __atomic_add_fetch(&reservations, 1, __ATOMIC_RELAXED);
        return ::fallocate(fd, mode, offset, length);
    };
    struct on_tmpfs final {
        int writes;
        bool little_room;
        int status;
        const char* message;
        enum { whole, leading, empty } left;
    };
    for (const on_tmpfs& e : {
             on_tmpfs{1 << 20, false, BLENDINDEX_OK, "", on_tmpfs::whole},
             on_tmpfs{5, false, BLENDINDEX_IO_ERROR,
                      "Failed to write blended data set index bin file.: No space left on device "
                      "(os error 28)",
                      on_tmpfs::leading},
             on_tmpfs{1 << 20, true, BLENDINDEX_IO_ERROR,
                      "Failed to create blended data set index bin file.: No space left on "
                      "device (os error 28)",
                      on_tmpfs::empty},
         }) {
        SCOPED_TRACE(e.message);
        writes_left = e.writes;
        little_room = e.little_room;
        reservations = 0;
        const std::string shm = path("shm");
        EXPECT_EQ(run_build(sizes.data(), sizes.size(), shm.data(), shm.size(), &options, message,
                            sizeof message, nullptr, tmpfs, display.registry()),
                  e.status);
        EXPECT_STREQ(message, e.message);
        EXPECT_EQ(reservations, 0);
        const std::string written = testing::read_file(shm + ".bin");
        switch (e.left) {
            case on_tmpfs::whole:
                EXPECT_TRUE(written == expected);
                break;
            case on_tmpfs::leading:
                EXPECT_LT(written.size(), expected.size());
                EXPECT_TRUE(written == expected.substr(0, written.size())) << "no gap";
                break;
            case on_tmpfs::empty:
                EXPECT_EQ(written.size(), 0u);
                break;
        }
        for (const char* suffix : {".bin", ".input.json", ".meta.json"}) {
            std::filesystem::remove(shm + suffix);
        }
    }

    const int raised = 1;
    options.cancel = &raised;
    const outcome cancelled = build(sizes, prefix, &options);
    EXPECT_EQ(cancelled.status, BLENDINDEX_CANCELLED);
    EXPECT_EQ(names(), (std::vector<std::string>{"full.bin", "full.input.json", "whole.bin",
                                                 "whole.input.json", "whole.meta.json"}));

    for (const int threads : {-1, 1025}) {
        options = options_with(BLENDINDEX_PROGRESS_NONE);
        options.threads = threads;
        const outcome refused = build(sizes, path("refused"), &options);
        EXPECT_EQ(refused.status, BLENDINDEX_INVALID_ARGUMENT);
        EXPECT_EQ(refused.message, "Failed to read blended data set index options.: threads is " +
                                       std::to_string(threads) + ", not between 0 and 1024");
        EXPECT_FALSE(file_exists(path("refused.input.json")));
    }
}

TEST(status_text, names_every_status) {
    EXPECT_EQ(std::string(status_text(BLENDINDEX_OK)), "ok");
    EXPECT_EQ(std::string(status_text(BLENDINDEX_TOO_LARGE)), "too large");
    EXPECT_EQ(std::string(status_text(-1)), "unknown status");
    EXPECT_EQ(std::string(status_text(BLENDINDEX_BAD_INDEX)), "bad index");
    EXPECT_EQ(std::string(status_text(9)), "unknown status");
}

}  // namespace
}  // namespace blendindex
