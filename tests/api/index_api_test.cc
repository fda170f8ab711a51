// A finished index read through the C interface, the sizes of a JSON text and the shards of an
// index. Every call must leave standard error alone, on success and on failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "api/call_results.h"
#include "api/entry_point.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace blendindex {
namespace {

using testing::write_file;

// A call's status and message, and what reached standard error meanwhile.
struct outcome final {
    int status;
    std::string message;
    std::string written;
};

// A null pointer gives an empty vector whatever count says, so a comparison with expected values
// fails cleanly instead of reading through null. The values are copied, so the result stays usable
// after the index they came from is closed.
std::vector<std::uint64_t> as_vector(const std::uint64_t* values, std::size_t count) {
    return values == nullptr ? std::vector<std::uint64_t>() : std::vector(values, values + count);
}

// Shard rank runs from floor(rank * total / ranks) up to, but not including, floor((rank + 1) *
// total / ranks). For 10 records in 3 shards the bounds are 0, 10/3 = 3, 20/3 = 6 and 30/3 = 10,
// so the shards hold 3, 3 and 4 records.
TEST(shard_bounds, cover_the_records_once_in_order_and_exactly_at_any_total) {
    struct shard_case final {
        std::uint64_t total;
        std::uint64_t ranks;
        // Entry rank is the start of a shard and entry rank + 1 its stop. Neighbouring shards
        // share that bound, so no record falls between two shards or into both. The list may stop
        // early, as in the last case below; then just the listed shards are checked.
        std::vector<std::uint64_t> starts;  // ranks + 1 bounds
    };
    const std::uint64_t max = UINT64_MAX;
    for (const shard_case& c : {
             // With more ranks than records some shards are empty: 2 records in 4 shards give 0,
             // 2/4 = 0, 4/4 = 1, 6/4 = 1 and 8/4 = 2, so ranks 0 and 2 get nothing while ranks 1
             // and 3 get one record apiece. UINT64_MAX is a multiple of 3, so its thirds below are
             // exact.
             shard_case{10, 3, {0, 3, 6, 10}},
             shard_case{2, 4, {0, 0, 1, 1, 2}},
             shard_case{0, 2, {0, 0, 0}},
             shard_case{7, 1, {0, 7}},
             // rank * total overflows 64 bits: the bounds must still be the exact floors.
             shard_case{max, 3, {0, max / 3, max / 3 * 2, max}},
             shard_case{max, max, {0, 1}},
         }) {
        SCOPED_TRACE(std::to_string(c.total) + " in " + std::to_string(c.ranks));
        // The last entry is a stop and never a start, hence rank + 1 in the condition.
        for (std::uint64_t rank = 0; rank + 1 < c.starts.size(); ++rank) {
            // 99 is not a bound in the table, so an output that the call leaves unwritten fails
            // the comparison.
            std::uint64_t start = 99, stop = 99;
            // A null message buffer of size 0 and a null length are accepted: a caller that needs
            // the status alone can leave them out.
            ASSERT_EQ(run_shard_bounds(c.total, rank, c.ranks, &start, &stop, nullptr, 0, nullptr),
                      BLENDINDEX_OK);
            EXPECT_EQ(start, c.starts[rank]);
            EXPECT_EQ(stop, c.starts[rank + 1]);
        }
    }
    // The last of UINT64_MAX shards is checked apart, because a table up to it would need 2^64
    // bounds. Here (max - 1) * max far exceeds 64 bits, yet dividing by max must give exactly max
    // - 1.
    std::uint64_t start = 0, stop = 0;
    ASSERT_EQ(run_shard_bounds(max, max - 1, max, &start, &stop, nullptr, 0, nullptr),
              BLENDINDEX_OK);
    EXPECT_EQ(start, max - 1);
    EXPECT_EQ(stop, max);
}

TEST(shard_bounds, refuse_ranks_that_name_no_shard) {
    const std::string step = "Failed to compute blended data set index shard.: ";
    std::uint64_t bound = 0;
    struct refusal final {
        std::uint64_t rank;
        std::uint64_t ranks;
        // The pointer is part of the case so that one case can pass null. Successive cases share
        // the same bound, whose value is not looked at.
        std::uint64_t* stop;
        std::string message;
    };
    for (const refusal& c : {
             // With 0 ranks, rank 0 is not below the count either, but the message must name the
             // zero count as the cause. Rank 3 of 3 is the first one out of range, since ranks
             // count from 0.
             refusal{0, 0, &bound, step + "ranks is 0"},
             refusal{3, 3, &bound, step + "rank 3 is not below the 3 ranks"},
             refusal{0, 1, nullptr, step + "start or stop is null"},
         }) {
        testing::stderr_capture capture;
        char message[128];
        std::uint64_t start = 0;
        EXPECT_EQ(
            run_shard_bounds(10, c.rank, c.ranks, &start, c.stop, message, sizeof message, nullptr),
            BLENDINDEX_INVALID_ARGUMENT);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(capture.text(), "");
    }
}

// Calls twice, as a C caller would: first with no array, to learn the count, then with an array of
// exactly that size. The status returned is that of the first call; a failure of the second is
// reported as a test failure here. The capture spans both calls.
outcome parse(const std::string& text, std::vector<std::uint64_t>& sizes) {
    testing::stderr_capture capture;
    // The buffer starts uninitialised and becomes a string below, so the call has to end the
    // message with a zero byte on success as well as on failure.
    char message[256];
    // Starts at 0 so that a refused call which leaves it alone yields an empty sizes.
    std::size_t count = 0;
    const int status = run_parse_sizes(text.data(), text.size(), nullptr, 0, &count, message,
                                       sizeof message, nullptr);
    sizes.assign(count, 0);
    // For an empty array there is nothing to fill, and data() of an empty vector may be null, so
    // the second call is left out.
    if (status == BLENDINDEX_OK && count > 0) {
        EXPECT_EQ(run_parse_sizes(text.data(), text.size(), sizes.data(), sizes.size(), &count,
                                  message, sizeof message, nullptr),
                  BLENDINDEX_OK);
    }
    return {status, message, capture.text()};
}

TEST(parse_sizes, counts_first_then_fills_as_much_as_there_is_room_for) {
    std::vector<std::uint64_t> sizes;
    // White space and line ends around the values are accepted, and the largest 64-bit value is
    // kept exactly, which a detour through double would not do.
    EXPECT_EQ(parse(" [3, 18446744073709551615,\n0]\n", sizes).status, BLENDINDEX_OK);
    EXPECT_EQ(sizes, (std::vector<std::uint64_t>{3, UINT64_MAX, 0}));
    EXPECT_EQ(parse("[]", sizes).status, BLENDINDEX_OK);
    EXPECT_TRUE(sizes.empty());

    // Room for 2 of the 3 sizes is no failure: the first two are written and count still reports
    // 3. A caller therefore recognises a cut result by a count above its capacity, not by the
    // status.
    std::uint64_t two[2] = {0, 0};
    std::size_t count = 0;
    const std::string text = "[5,6,7]";
    ASSERT_EQ(run_parse_sizes(text.data(), text.size(), two, 2, &count, nullptr, 0, nullptr),
              BLENDINDEX_OK);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(two[0], 5u);
    EXPECT_EQ(two[1], 6u);
}

TEST(parse_sizes, says_on_which_line_and_why_a_text_is_no_array_of_sizes) {
    const std::string range = " is not a size (0 to 18446744073709551615)";
    struct refusal final {
        std::string text;
        std::string message;
    };
    for (const refusal& c : {
             // 18446744073709551616 is one above the largest size and must be refused instead of
             // wrapping to 0. Quoted bytes outside printable ASCII appear as \x and two hex
             // digits, so the two UTF-8 bytes C3 A9 become \xc3\xa9. The text with a zero byte is
             // built with its length of 5, as it would otherwise end after the 7.
             refusal{"", "line 1: unexpected end of the text"},
             refusal{"[3,\n x]", "line 2: 'x' is not an unsigned integer"},
             refusal{"[3 x]", "line 1: expected ',' or ']', found 'x'"},
             refusal{"[3,\n-1]", "line 2: '-1' is not an unsigned integer"},
             refusal{"[3,\n\"4\"]", "line 2: '\"4\"'" + range},
             refusal{"[1,[2]]", "line 1: '[2'" + range},
             refusal{"{\"a\":1}", "line 1: expected an array of sizes"},
             refusal{"[18446744073709551616]",
                     "line 1: '18446744073709551616' is not an unsigned integer"},
             refusal{"\xEF\xBB\xBF[1]", "line 1: the text starts with a byte order mark"},
             refusal{"[1] [2]", "line 1: unexpected '[2' after the value"},
             // What is quoted is short and cannot act on a terminal or end the message early.
             refusal{"[1,\n" + std::string(10 << 20, 'x') + "]",
                     "line 2: '" + std::string(40, 'x') + "' is not an unsigned integer"},
             refusal{"[\x1b[2J]", "line 1: '\\x1b[2J' is not an unsigned integer"},
             refusal{std::string("[7\0x]", 5), "line 1: '7\\x00x' is not an unsigned integer"},
             refusal{"[\"\xC3\xA9\"]", "line 1: '\"\\xc3\\xa9\"'" + range},
             refusal{"[{\"\x9b\":1,\"\x9b\":2}]", "line 1: duplicate key \"\\x9b\""},
         }) {
        // The message labels the case instead of the text, since one text is 10 MiB long and
        // others hold control bytes.
        SCOPED_TRACE(c.message);
        std::vector<std::uint64_t> sizes;
        const outcome got = parse(c.text, sizes);
        EXPECT_EQ(got.status, BLENDINDEX_INVALID_ARGUMENT);
        // The comparison is of the whole message, so a fault in the text comes without the leading
        // step that the refused arguments below have.
        EXPECT_EQ(got.message, c.message);
        EXPECT_EQ(got.written, "");
    }
    testing::stderr_capture capture;
    char message[128];
    std::uint64_t one = 0;
    // A null text is refused for its length of 3, before anything is read through it. The count
    // pointer is null here and in the next two calls, and the last of them shows that it is
    // optional.
    EXPECT_EQ(run_parse_sizes(nullptr, 3, nullptr, 0, nullptr, message, sizeof message, nullptr),
              BLENDINDEX_INVALID_ARGUMENT);
    EXPECT_STREQ(message,
                 "Failed to read blended data set sizes.: text is null but its length is "
                 "not 0");
    EXPECT_EQ(run_parse_sizes("[1]", 3, nullptr, 1, nullptr, message, sizeof message, nullptr),
              BLENDINDEX_INVALID_ARGUMENT);
    EXPECT_STREQ(message,
                 "Failed to read blended data set sizes.: sizes is null but its capacity is not 0");
    // Without a count, a message buffer or a length the call still fills the array.
    EXPECT_EQ(run_parse_sizes("[1]", 3, &one, 1, nullptr, nullptr, 0, nullptr), BLENDINDEX_OK);
    EXPECT_EQ(one, 1u);
    EXPECT_EQ(capture.text(), "");
}

// An index built by the library, opened again through the export.
class index_open_test : public testing::temp_dir_test {
  protected:
    // Builds an index under name and returns its prefix. The one list values is passed both as the
    // weights and as the epochs, and blend decides which of them the index records. The options
    // merely point into it, which holds because the list outlives run_build.
    std::string build(const std::vector<std::uint64_t>& sizes, const std::string& name,
                      int blend = BLENDINDEX_BLEND_PLAIN, const std::vector<double>& values = {},
                      std::uint64_t samples = 0) {
        blendindex_build_options options;
        blendindex_build_options_init(&options);
        options.progress = BLENDINDEX_PROGRESS_NONE;
        options.blend = blend;
        options.weights = values.data();
        options.epochs = values.data();
        options.samples = samples;
        const std::string prefix = path(name);
        EXPECT_EQ(run_build(sizes.data(), sizes.size(), prefix.data(), prefix.size(), &options,
                            nullptr, 0, nullptr),
                  BLENDINDEX_OK);
        return prefix;
    }

    // Opens prefix; a success is closed at once unless kept.
    outcome open(const std::string& prefix, blendindex_index** kept = nullptr,
                 const std::function<void()>& after_opening = {}) {
        // The capture begins before the open and is read after the close, so output from either of
        // them ends up in the outcome.
        testing::stderr_capture capture;
        // "untouched" has 9 characters while length starts at 0, so a call that writes neither of
        // them fails the length check below, on success too.
        char message[512] = "untouched";
        std::size_t length = 0;
        // A pointer that is neither null nor an index, and is not meant to be followed. If a
        // failing call left it as it was, the check for null below would notice.
        blendindex_index* index = reinterpret_cast<blendindex_index*>(this);
        // after_opening runs inside the call, which lets a test change the files in the middle of
        // an open. It is empty by default.
        const int status = run_index_open(prefix.data(), prefix.size(), &index, message,
                                          sizeof message, &length, after_opening);
        EXPECT_EQ(length, std::strlen(message));
        EXPECT_EQ(status == BLENDINDEX_OK, index != nullptr) << "null exactly on a failure";
        // With kept the caller takes over the index and must close it; after a failure it receives
        // null.
        if (kept != nullptr) {
            *kept = index;
        } else {
            // After a failure this closes null, which has to do nothing.
            blendindex_index_close(index);
        }
        return {status, message, capture.text()};
    }
};

TEST_F(index_open_test, reads_what_each_kind_of_build_wrote) {
    blendindex_index* index = nullptr;
    const std::string plain = build({3, 1}, "plain");
    ASSERT_EQ(open(plain, &index).status, BLENDINDEX_OK);
    // In a plain build each dataset contributes its samples once, so the counts equal the sizes
    // and the total is 3 + 1 = 4.
    EXPECT_EQ(blendindex_index_total(index), 4u);
    ASSERT_EQ(blendindex_index_dataset_count(index), 2u);
    EXPECT_EQ(as_vector(blendindex_index_counts(index), 2), (std::vector<std::uint64_t>{3, 1}));
    EXPECT_EQ(as_vector(blendindex_index_sizes(index), 2), (std::vector<std::uint64_t>{3, 1}));
    EXPECT_EQ(blendindex_index_blend(index), BLENDINDEX_BLEND_PLAIN);
    EXPECT_EQ(blendindex_index_weights(index), nullptr);
    EXPECT_EQ(blendindex_index_epochs(index), nullptr);
    EXPECT_EQ(blendindex_index_samples(index), 0u);
    // The descriptor is the index file's, from its start: the records as they were written.
    const int fd = blendindex_index_fd(index);
    ASSERT_GE(fd, 0);
    // With the close-on-exec flag the descriptor does not leak into programs that the host process
    // starts.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // Four records of two 8-byte values, the dataset and the sample, make 4 * 16 = 64 bytes. pread
    // takes its own offset, so it does not move the descriptor's position.
    std::string bytes(64, '\0');
    EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), 64);
    EXPECT_EQ(bytes, testing::record_bytes({{0, 0}, {1, 0}, {0, 1}, {0, 2}}));
    blendindex_index_close(index);

    // Weights 1 and 3 share 8 samples as 8 * 1/4 = 2 and 8 * 3/4 = 6. The second dataset is thus
    // drawn 6 times although it has one sample, so counts and sizes must be kept apart.
    ASSERT_EQ(open(build({3, 1}, "weighted", BLENDINDEX_BLEND_WEIGHTED, {1, 3}, 8), &index).status,
              BLENDINDEX_OK);
    EXPECT_EQ(blendindex_index_blend(index), BLENDINDEX_BLEND_WEIGHTED);
    EXPECT_EQ(blendindex_index_total(index), 8u);
    EXPECT_EQ(as_vector(blendindex_index_counts(index), 2), (std::vector<std::uint64_t>{2, 6}));
    EXPECT_EQ(as_vector(blendindex_index_sizes(index), 2), (std::vector<std::uint64_t>{3, 1}));
    ASSERT_NE(blendindex_index_weights(index), nullptr);
    EXPECT_EQ(blendindex_index_weights(index)[1], 3.0);
    EXPECT_EQ(blendindex_index_samples(index), 8u);
    EXPECT_EQ(blendindex_index_epochs(index), nullptr);
    blendindex_index_close(index);

    // The counts are size times epochs: 3 * 2 = 6 and 2 * 0.5 = 1.
    ASSERT_EQ(open(build({3, 2}, "epochs", BLENDINDEX_BLEND_EPOCHS, {2, 0.5}), &index).status,
              BLENDINDEX_OK);
    EXPECT_EQ(blendindex_index_blend(index), BLENDINDEX_BLEND_EPOCHS);
    EXPECT_EQ(as_vector(blendindex_index_counts(index), 2), (std::vector<std::uint64_t>{6, 1}));
    ASSERT_NE(blendindex_index_epochs(index), nullptr);
    EXPECT_EQ(blendindex_index_epochs(index)[1], 0.5);
    EXPECT_EQ(blendindex_index_weights(index), nullptr);
    EXPECT_EQ(blendindex_index_samples(index), 0u);
    blendindex_index_close(index);

    // No datasets at all is a valid index of 0 records, not an error.
    ASSERT_EQ(open(build({}, "empty"), &index).status, BLENDINDEX_OK);
    EXPECT_EQ(blendindex_index_total(index), 0u);
    EXPECT_EQ(blendindex_index_dataset_count(index), 0u);
    blendindex_index_close(index);
    // Closing null must be harmless, as the open helper relies on it after a failure.
    blendindex_index_close(nullptr);
}

TEST_F(index_open_test, failures_name_the_file_and_have_the_status_of_their_cause) {
    const std::string prefix = build({3, 1}, "x");
    // Damages the sizes file alone, so the message has to name that file and the line within it.
    write_file(prefix + ".input.json", "[3,x]");
    EXPECT_EQ(open(prefix).message, prefix + ".input.json: line 1: 'x' is not an unsigned integer");
    // Puts back the sizes that the build was given, so that the next failure comes from the .bin
    // file alone.
    write_file(prefix + ".input.json", "[3,1]");

    ASSERT_EQ(::unlink((prefix + ".bin").c_str()), 0);
    const outcome missing = open(prefix);
    // An error of the system counts as an I/O error, while a file of the wrong type, further down,
    // counts as a bad index.
    EXPECT_EQ(missing.status, BLENDINDEX_IO_ERROR);
    EXPECT_EQ(missing.message,
              prefix + ".bin: cannot read: No such file or directory (os error 2)");
    EXPECT_EQ(missing.written, "");

    // A FIFO without a writer is refused at once: a blocking open would hang the call.
    ASSERT_EQ(::mkfifo((prefix + ".bin").c_str(), 0600), 0);
    // Opens on another thread, so that a blocked open shows up as a timeout instead of hanging the
    // test.
    auto opening = std::async(std::launch::async, [&] { return open(prefix); });
    if (opening.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
        ADD_FAILURE() << "the open blocks on a FIFO";
        // A reader blocked on a FIFO goes on once a writer opens it. Without this, get() below
        // would wait forever after the failure.
        const int unblock = ::open((prefix + ".bin").c_str(), O_WRONLY | O_CLOEXEC);
        if (unblock >= 0) ::close(unblock);
    }
    const outcome fifo = opening.get();
    EXPECT_EQ(fifo.status, BLENDINDEX_BAD_INDEX);
    EXPECT_EQ(fifo.message, prefix + ".bin: cannot read: not a regular file");

    // A device behind a link: /dev/zero has the length 0 of an empty index, and no end.
    const std::string empty = build({}, "empty");
    ASSERT_EQ(::unlink((empty + ".bin").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/zero", (empty + ".bin").c_str()), 0);
    EXPECT_EQ(open(empty).message, empty + ".bin: cannot read: not a regular file");
    EXPECT_STREQ(status_text(BLENDINDEX_BAD_INDEX), "bad index");
}

TEST_F(index_open_test, refuses_arguments_that_name_no_index) {
    const std::string step = "Failed to open blended data set index.: ";
    testing::stderr_capture capture;
    char message[256];
    // With a null index there is nowhere to put the result, so this is refused although the prefix
    // is usable.
    EXPECT_EQ(run_index_open("x", 1, nullptr, message, sizeof message, nullptr),
              BLENDINDEX_INVALID_ARGUMENT);
    EXPECT_EQ(message, step + "index is null");
    blendindex_index* index = nullptr;
    EXPECT_EQ(run_index_open(nullptr, 1, &index, message, sizeof message, nullptr),
              BLENDINDEX_INVALID_ARGUMENT);
    EXPECT_EQ(message, step + "prefix is null but its length is not 0");
    // The explicit length keeps the zero byte in the string. Taken as a C string the prefix would
    // end after "a" and name other files.
    const std::string zero("a\0b", 3);
    EXPECT_EQ(run_index_open(zero.data(), zero.size(), &index, message, sizeof message, nullptr),
              BLENDINDEX_INVALID_ARGUMENT);
    EXPECT_EQ(message, step + "the prefix contains a zero byte");
    EXPECT_EQ(index, nullptr);
    EXPECT_EQ(capture.text(), "");
}

// A build that replaces the index while it is being opened renames each new file over an old
// one; the open must then fail instead of pairing the old meta file with new sizes.
TEST_F(index_open_test, fails_when_a_build_replaces_a_file_during_the_open) {
    // A weighted build, because it writes the .blend.json file too; a plain one has just the other
    // three.
    const std::string prefix = build({3, 1}, "x", BLENDINDEX_BLEND_WEIGHTED, {1, 3}, 8);
    for (const std::string suffix : {".input.json", ".bin", ".meta.json", ".blend.json"}) {
        SCOPED_TRACE(suffix);
        const std::string name = prefix + suffix;
        const std::string saved = path("saved");
        // A second hard link keeps the original file alive under another name while the race
        // replaces it.
        ASSERT_EQ(::link(name.c_str(), saved.c_str()), 0);
        const outcome raced = open(prefix, nullptr, [&] {
            // The new file has the same bytes as the old one, so comparing contents would not
            // reveal the swap. What changes is which file the name stands for.
            write_file(path("new"), testing::read_file(name));
            ASSERT_EQ(::rename(path("new").c_str(), name.c_str()), 0);
        });
        EXPECT_EQ(raced.status, BLENDINDEX_IO_ERROR);
        EXPECT_EQ(raced.message,
                  name + ": changed while the index was opened; another build may be writing it");
        // Restores the original, so that the next round replaces a single file again. It also
        // frees the name "saved", without which the next link would fail.
        ASSERT_EQ(::rename(saved.c_str(), name.c_str()), 0);
    }
    // A rebuild to a plain index removes the description; one to a blend adds it beside a plain
    // index.
    const std::string changed =
        ".blend.json: changed while the index was opened; another build may be writing it";
    // Must be read before the unlink below; the text serves again as the description that appears
    // beside the plain index.
    const std::string description = testing::read_file(prefix + ".blend.json");
    const outcome vanished =
        open(prefix, nullptr, [&] { ASSERT_EQ(::unlink((prefix + ".blend.json").c_str()), 0); });
    EXPECT_EQ(vanished.message, prefix + changed);
    const std::string plain = build({3, 1}, "plain");
    const outcome appeared =
        open(plain, nullptr, [&] { write_file(plain + ".blend.json", description); });
    EXPECT_EQ(appeared.message, plain + changed);
    EXPECT_EQ(appeared.written, "");
}

}  // namespace
}  // namespace blendindex
