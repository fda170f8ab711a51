// The order as a function: counts before a position and slices of records, against the file that
// a build writes, with blends and seeds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/entry_point.h"
#include "order/sample_permutation.h"
#include "support/fake_display.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace blendindex {
namespace {

using testing::read_file;

class order_api_test : public testing::temp_dir_test {
  protected:
    // The records of the index that a build of sizes with options writes, as uint64 pairs.
    std::vector<std::uint64_t> built(const std::vector<std::uint64_t>& sizes,
                                     blendindex_build_options options) {
        // The options are a copy, so turning the bar off does not reach the caller's.
        options.progress = BLENDINDEX_PROGRESS_NONE;
        const std::string prefix = path("blend");
        EXPECT_EQ(run_build(sizes.data(), sizes.size(), prefix.data(), prefix.size(), &options,
                            nullptr, 0, nullptr),
                  BLENDINDEX_OK);
        const std::string bytes = read_file(prefix + ".bin");
        // A record is two 8-byte values, so record i stands at 2 * i (dataset) and 2 * i + 1
        // (sample). The bytes are copied as they are, in the byte order of the machine.
        std::vector<std::uint64_t> records(bytes.size() / 8);
        std::memcpy(records.data(), bytes.data(), bytes.size());
        return records;
    }

    // The records [start, stop) from a cursor, filled chunk records at a time.
    static std::vector<std::uint64_t> slice(const std::vector<std::uint64_t>& sizes,
                                            std::uint64_t start, std::uint64_t stop,
                                            const blendindex_order_options* options,
                                            std::size_t chunk) {
        // Null at first, so that a failed open is recognised below and returns no records instead
        // of going on with a null cursor.
        record_cursor* cursor = nullptr;
        EXPECT_EQ(run_cursor_open(sizes.data(), sizes.size(), start, stop, options, &cursor,
                                  nullptr, 0, nullptr),
                  BLENDINDEX_OK);
        std::vector<std::uint64_t> records;
        if (cursor == nullptr) return records;
        // Two values for each of the chunk records. chunk must be above 0: with no room a fill
        // writes nothing, which the loop takes for the end.
        std::vector<std::uint64_t> buffer(2 * chunk);
        for (;;) {
            // The position counts records from the start of the whole order, not of the slice, and
            // must advance by exactly what the fills have delivered.
            EXPECT_EQ(cursor->position(), start + records.size() / 2);
            std::size_t written = 0;
            EXPECT_EQ(run_cursor_fill(cursor, buffer.data(), chunk, &written), BLENDINDEX_OK);
            // A successful fill that writes 0 records marks the end of the slice; there is no
            // separate status for it.
            if (written == 0) break;
            // The last fill may be a partial one, and what lies behind the written records is left
            // over from the fill before.
            records.insert(records.end(), buffer.begin(), buffer.begin() + 2 * written);
        }
        // An opened cursor belongs to the caller, who releases it with delete.
        delete cursor;
        return records;
    }
};

// Takes the file of a build as the truth and compares three ways to the same records with it:
// slices from fresh cursors, counts before a position, and one cursor moved about by seeks.
TEST_F(order_api_test, slices_and_counts_match_the_file) {
    blendindex_build_options plain;
    blendindex_build_options_init(&plain);
    blendindex_build_options weighted = plain;
    // The weights add up to 1.875, so dataset 0 is due 20011 * 0.5 / 1.875, about 5336.3 records.
    // The shares are not whole numbers, and this one exceeds the 5000 samples there are, so both
    // rounding and repeated samples are covered.
    const double weights[] = {0.5, 0.25, 0, 0.125, 1};
    weighted.blend = BLENDINDEX_BLEND_WEIGHTED;
    weighted.weights = weights;
    weighted.samples = 20011;
    blendindex_build_options upsampled = plain;
    // The factors cover repeated passes with a part of one (2.5 * 5000 = 12500), a single pass,
    // whole repeats (3 * 7 = 21) and a mere part of a pass.
    const double epochs[] = {2.5, 1, 0.5, 3, 0.1};
    upsampled.blend = BLENDINDEX_BLEND_EPOCHS;
    upsampled.epochs = epochs;
    // Dataset 2 is empty and must not appear in any record, yet it keeps its number, so the
    // datasets behind it remain 3 and 4.
    const std::vector<std::uint64_t> sizes = {5000, 3001, 0, 7, 12000};
    for (const blendindex_build_options& build : {plain, weighted, upsampled}) {
        SCOPED_TRACE(build.blend);
        const std::vector<std::uint64_t> file = built(sizes, build);
        const std::uint64_t total = file.size() / 2;
        blendindex_order_options order;
        blendindex_order_options_init(&order);
        // The order gets the same blend as the build. The options hold pointers to the arrays
        // above, which outlive every call here.
        order.blend = build.blend;
        order.weights = build.weights;
        order.samples = build.samples;
        order.epochs = build.epochs;
        // The slices include both ends, single records, a stretch in the middle longer than the
        // buffer of 300 records, and the empty slice at the total, which is valid.
        for (const auto& [start, stop] :
             std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, total},
                                                                  {0, 1},
                                                                  {1, 2},
                                                                  {4, 5},
                                                                  {total / 2, total / 2 + 777},
                                                                  {total - 1, total},
                                                                  {total, total},
                                                                  {511, 513}}) {
            SCOPED_TRACE(std::to_string(start) + " to " + std::to_string(stop));
            const std::vector<std::uint64_t> expected(file.begin() + 2 * start,
                                                      file.begin() + 2 * stop);
            EXPECT_EQ(slice(sizes, start, stop, &order, 300), expected);
            // Filled with 99 so that an entry which the call leaves unwritten is noticed, even for
            // a dataset whose count is 0.
            std::vector<std::uint64_t> counts(sizes.size(), 99);
            ASSERT_EQ(run_counts_at(sizes.data(), sizes.size(), start, &order, counts.data(),
                                    nullptr, 0, nullptr),
                      BLENDINDEX_OK);
            std::vector<std::uint64_t> counted(sizes.size(), 0);
            // Counts the datasets of the first start records by hand. The record at start itself
            // is not included, so position 0 gives zeros and the total gives the counts of the
            // whole index.
            for (std::uint64_t i = 0; i < start; ++i) ++counted[file[2 * i]];
            EXPECT_EQ(counts, counted);
        }
        // BLENDINDEX_END as the stop means up to the total, so a caller need not compute the total
        // first.
        EXPECT_EQ(slice(sizes, 0, BLENDINDEX_END, &order, 4096), file) << "to the end";

        // One cursor over the whole order, moved to each slice in turn, backwards as well.
        record_cursor* cursor = nullptr;
        ASSERT_EQ(run_cursor_open(sizes.data(), sizes.size(), 0, BLENDINDEX_END, &order, &cursor,
                                  nullptr, 0, nullptr),
                  BLENDINDEX_OK);
        // The last seek goes to the total, which is allowed and leaves nothing to draw. The check
        // after the loop depends on the cursor standing there.
        for (const std::uint64_t start :
             {total / 2, std::uint64_t{3}, total - 1, std::uint64_t{0}, total / 3, total}) {
            ASSERT_EQ(run_cursor_seek(cursor, start), BLENDINDEX_OK);
            // Near the end fewer than 1000 records are left: 1 at total - 1 and 0 at total. For 0
            // the array is empty and its data() may be null, which a fill without room has to
            // accept.
            const std::uint64_t count = std::min<std::uint64_t>(total - start, 1000);
            std::vector<std::uint64_t> records(2 * count);
            std::size_t written = 0;
            ASSERT_EQ(run_cursor_fill(cursor, records.data(), count, &written), BLENDINDEX_OK);
            EXPECT_EQ(written, count);
            EXPECT_EQ(records, std::vector<std::uint64_t>(file.begin() + 2 * start,
                                                          file.begin() + 2 * (start + count)))
                << "after a seek to " << start;
        }
        // One past the total is the first position refused; the total itself was accepted just
        // before.
        EXPECT_EQ(run_cursor_seek(cursor, total + 1), BLENDINDEX_INVALID_ARGUMENT);
        EXPECT_EQ(cursor->position(), total) << "a refused seek changes nothing";
        delete cursor;
    }
    EXPECT_EQ(run_cursor_seek(nullptr, 0), BLENDINDEX_INVALID_ARGUMENT);
}

TEST_F(order_api_test, a_seed_turns_draws_into_the_samples_they_stand_for) {
    const std::vector<std::uint64_t> sizes = {10, 3};
    // 2 passes over 10 samples and 3 over 3 samples make 20 + 9 = 29 records, so a dataset is gone
    // through more than once and the mapping has to cover later passes too.
    const double epochs[] = {2, 3};
    blendindex_order_options order;
    blendindex_order_options_init(&order);
    order.blend = BLENDINDEX_BLEND_EPOCHS;
    order.epochs = epochs;
    // Drawn without a seed first. The second value of these records is the draw that the seed
    // turns into a sample below.
    std::vector<std::uint64_t> drawn = slice(sizes, 0, BLENDINDEX_END, &order, 7);
    order.seeded = 1;
    order.seed = 42;
    const std::vector<std::uint64_t> seeded = slice(sizes, 0, BLENDINDEX_END, &order, 7);
    ASSERT_EQ(seeded.size(), drawn.size());
    // Each pass over a dataset is a permutation of its samples.
    std::vector<std::vector<std::uint64_t>> passes(2);
    // Steps over whole records, with the dataset at i and the sample at i + 1.
    for (std::size_t i = 0; i < seeded.size(); i += 2) {
        // The seed changes which sample is taken, not which dataset is due at a position.
        EXPECT_EQ(seeded[i], drawn[i]);
        EXPECT_EQ(seeded[i + 1], seeded_sample(42, drawn[i], sizes[drawn[i]], drawn[i + 1]));
        EXPECT_LT(seeded[i + 1], sizes[drawn[i]]);
    }
    // The same mapping applied to records afterwards.
    ASSERT_EQ(run_seeded_samples(sizes.data(), sizes.size(), 42, drawn.data(), drawn.size() / 2),
              BLENDINDEX_OK);
    // The call works in place: drawn now holds samples and no longer the draws, so it could not
    // serve again as the input of the mapping.
    EXPECT_EQ(drawn, seeded);
    // With two datasets the valid numbers are 0 and 1, so dataset 2 has no size to map within.
    std::vector<std::uint64_t> wrong = {2, 0};
    EXPECT_EQ(run_seeded_samples(sizes.data(), sizes.size(), 42, wrong.data(), 1),
              BLENDINDEX_INVALID_ARGUMENT);
    EXPECT_EQ(wrong, (std::vector<std::uint64_t>{2, 0})) << "nothing changes";
}

// Every failure of the order's and the counts' calls starts with the call's own step, and none of
// them writes to standard error. The same fault of the arguments (a weight that is NaN) has the
// same cause in each call and in the build.
TEST(order_calls, each_failure_says_its_own_step_and_nothing_reaches_standard_error) {
    const std::vector<std::uint64_t> sizes = {3, 1};
    // The NaN stands first, so the cause must name dataset 0. NaN compares false with everything,
    // so a plain test for "below 0" would let it through.
    const double nan_weights[] = {NAN, 1};
    blendindex_order_options nan_order;
    blendindex_order_options_init(&nan_order);
    nan_order.blend = BLENDINDEX_BLEND_WEIGHTED;
    nan_order.weights = nan_weights;
    nan_order.samples = 8;
    // The counts functions have a step of their own. A build with a bad weight reports it under
    // the step of the counts, as the last case shows.
    const std::string order = "Failed to compute blended data set index order.: ";
    const std::string counts_step = "Failed to compute blended data set index counts.: ";
    const std::string nan_cause =
        "the weight of dataset 0 is nan, not a finite number of 0 or more";
    // Shared by the cases as their output array; its contents are not checked.
    std::uint64_t counts[2];
    struct call_case final {
        std::string name;
        // Takes the message buffer and its size, so that one loop can run calls of different
        // signatures. The lambdas refer to the variables of this test and must not outlive it.
        std::function<int(char*, std::size_t)> call;
        int status;
        std::string message;
    };
    const call_case cases[] = {
        {"counts_at without sizes",
         [&](char* m, std::size_t c) {
             // Null options are accepted and mean a plain order, so the sizes are the one fault
             // here.
             return run_counts_at(nullptr, 2, 0, nullptr, counts, m, c, nullptr);
         },
         BLENDINDEX_INVALID_ARGUMENT, order + "dataset_sizes is null but its length is not 0"},
        {"counts_at beyond the total",
         [&](char* m, std::size_t c) {
             // The sizes 3 and 1 give 4 records. Position 4 would still be valid, as the counts of
             // the whole index; 5 is the first beyond.
             return run_counts_at(sizes.data(), 2, 5, nullptr, counts, m, c, nullptr);
         },
         BLENDINDEX_INVALID_ARGUMENT, order + "position 5 is beyond the 4 records"},
        {"counts_at of sizes beyond 64 bits",
         [&](char* m, std::size_t c) {
             // The sum is one more than 64 bits can hold. Wrapped around it would be 0 and look
             // like an empty index, hence a status of its own.
             const std::uint64_t huge[] = {UINT64_MAX, 1};
             return run_counts_at(huge, 2, 0, nullptr, counts, m, c, nullptr);
         },
         BLENDINDEX_TOO_LARGE,
         order + "the counts add up to more than 18446744073709551615 records"},
        {"counts_at of a NaN weight",
         [&](char* m, std::size_t c) {
             return run_counts_at(sizes.data(), 2, 0, &nan_order, counts, m, c, nullptr);
         },
         BLENDINDEX_INVALID_ARGUMENT, order + nan_cause},
        {"cursor_open without sizes",
         [&](char* m, std::size_t c) {
             record_cursor* cursor = nullptr;
             return run_cursor_open(nullptr, 2, 0, 1, nullptr, &cursor, m, c, nullptr);
         },
         BLENDINDEX_INVALID_ARGUMENT, order + "dataset_sizes is null but its length is not 0"},
        {"cursor_open of a slice past the stop",
         [&](char* m, std::size_t c) {
             // Points at something that is no cursor and is not meant to be followed, so that the
             // check below shows that a failed call sets it to null.
             record_cursor* cursor = reinterpret_cast<record_cursor*>(&counts);
             // Both bounds lie within the 4 records; it is their order that is refused.
             const int status =
                 run_cursor_open(sizes.data(), 2, 3, 2, nullptr, &cursor, m, c, nullptr);
             EXPECT_EQ(cursor, nullptr);
             return status;
         },
         BLENDINDEX_INVALID_ARGUMENT,
         order + "the records 3 to 2 are not a slice of the 4 records"},
        {"cursor_open beyond the total",
         [&](char* m, std::size_t c) {
             record_cursor* cursor = nullptr;
             // Here the order of the bounds is right, but the stop is one past the total. A stop
             // beyond the end is refused and not cut down to it.
             return run_cursor_open(sizes.data(), 2, 0, 5, nullptr, &cursor, m, c, nullptr);
         },
         BLENDINDEX_INVALID_ARGUMENT,
         order + "the records 0 to 5 are not a slice of the 4 records"},
        {"cursor_open of a NaN weight",
         [&](char* m, std::size_t c) {
             record_cursor* cursor = nullptr;
             return run_cursor_open(sizes.data(), 2, 0, 1, &nan_order, &cursor, m, c, nullptr);
         },
         BLENDINDEX_INVALID_ARGUMENT, order + nan_cause},
        {"weighted_counts of a NaN weight",
         [&](char* m, std::size_t c) {
             return run_weighted_counts(sizes.data(), 2, nan_weights, 8, counts, m, c, nullptr);
         },
         BLENDINDEX_INVALID_ARGUMENT, counts_step + nan_cause},
        {"weighted_counts without counts",
         [&](char* m, std::size_t c) {
             // The weights hold a NaN as well, but the missing array is what must be reported, so
             // the pointers are checked before the values.
             return run_weighted_counts(sizes.data(), 2, nan_weights, 8, nullptr, m, c, nullptr);
         },
         BLENDINDEX_INVALID_ARGUMENT, counts_step + "a null array for a dataset count above 0"},
        {"epoch_counts beyond 64 bits",
         [&](char* m, std::size_t c) {
             // 1e19 alone fits into 64 bits; 3 * 1e19 = 3e19 does not, as the limit is about
             // 1.8e19. The check has to be on the product.
             const double epochs[] = {1e19, 1};
             return run_epoch_counts(sizes.data(), 2, epochs, counts, m, c, nullptr);
         },
         BLENDINDEX_TOO_LARGE,
         counts_step + "dataset 0: 3 x 1e+19 epochs is more than 18446744073709551615 samples"},
        {"build of a NaN weight",
         [&](char* m, std::size_t c) {
             blendindex_build_options options;
             blendindex_build_options_init(&options);
             options.progress = BLENDINDEX_PROGRESS_NONE;
             options.blend = BLENDINDEX_BLEND_WEIGHTED;
             options.weights = nan_weights;
             options.samples = 8;
             // The path has 14 characters. Its directory is not expected to exist, yet the message
             // is about the weight: the arguments are checked before the files are touched.
             return run_build(sizes.data(), 2, "/nonexistent/x", 14, &options, m, c, nullptr);
         },
         BLENDINDEX_INVALID_ARGUMENT, counts_step + nan_cause},
    };
    for (const call_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Started afresh for each case, so that stray output is blamed on the call that wrote it.
        testing::stderr_capture capture;
        char message[256];
        EXPECT_EQ(c.call(message, sizeof message), c.status);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(capture.text(), "");
    }
}

// The calls without a message buffer fail with a status alone, and write nothing.
TEST(order_calls, fill_and_seeded_samples_refuse_null_arrays) {
    testing::stderr_capture capture;
    // Starts at 7, so the 0 after the refused fill must come from the call. A caller that ignores
    // the status then sees no records instead of a stale count.
    std::size_t written = 7;
    std::uint64_t records[2] = {0, 0};
    EXPECT_EQ(run_cursor_fill(nullptr, records, 1, &written), BLENDINDEX_INVALID_ARGUMENT);
    EXPECT_EQ(written, 0u);
    const std::vector<std::uint64_t> sizes = {3, 1};
    record_cursor* cursor = nullptr;
    ASSERT_EQ(run_cursor_open(sizes.data(), 2, 0, 4, nullptr, &cursor, nullptr, 0, nullptr),
              BLENDINDEX_OK);
    // The cursor is valid and has records left, so the null array for one record is the sole
    // fault. A refusal must leave the position alone, or the next fill would skip a record.
    EXPECT_EQ(run_cursor_fill(cursor, nullptr, 1, &written), BLENDINDEX_INVALID_ARGUMENT);
    EXPECT_EQ(cursor->position(), 0u) << "nothing was drawn";
    delete cursor;
    // One call lacks the records and the other the sizes; either is refused without a message, as
    // this function takes no buffer for one.
    EXPECT_EQ(run_seeded_samples(sizes.data(), 2, 1, nullptr, 1), BLENDINDEX_INVALID_ARGUMENT);
    EXPECT_EQ(run_seeded_samples(nullptr, 2, 1, records, 1), BLENDINDEX_INVALID_ARGUMENT);
    EXPECT_EQ(capture.text(), "");
}

}  // namespace
}  // namespace blendindex
