// The order as a function: counts before a position and slices of records, against the file that
// a build writes, with blends and seeds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/entry_point.h"
#include "order/sample_permutation.h"
#include "support/fake_display.h"
#include "support/temp_dir.h"

namespace blendindex {
namespace {

using testing::read_file;

class order_api_test : public testing::temp_dir_test {
  protected:
    // The records of the index that a build of sizes with options writes, as uint64 pairs.
    std::vector<std::uint64_t> built(const std::vector<std::uint64_t>& sizes,
                                     blendindex_build_options options) {
        options.progress = BLENDINDEX_PROGRESS_NONE;
        const std::string prefix = path("blend");
        EXPECT_EQ(run_build(sizes.data(), sizes.size(), prefix.data(), prefix.size(), &options,
                            nullptr, 0, nullptr),
                  BLENDINDEX_OK);
        const std::string bytes = read_file(prefix + ".bin");
        std::vector<std::uint64_t> records(bytes.size() / 8);
        std::memcpy(records.data(), bytes.data(), bytes.size());
        return records;
    }

    // The records [start, stop) from a cursor, filled chunk records at a time.
    static std::vector<std::uint64_t> slice(const std::vector<std::uint64_t>& sizes,
                                            std::uint64_t start, std::uint64_t stop,
                                            const blendindex_order_options* options,
                                            std::size_t chunk) {
        record_cursor* cursor = nullptr;
        EXPECT_EQ(run_cursor_open(sizes.data(), sizes.size(), start, stop, options, &cursor,
                                  nullptr, 0, nullptr),
                  BLENDINDEX_OK);
        std::vector<std::uint64_t> records;
        if (cursor == nullptr) return records;
        std::vector<std::uint64_t> buffer(2 * chunk);
        for (;;) {
            EXPECT_EQ(cursor->position(), start + records.size() / 2);
            std::size_t written = 0;
            EXPECT_EQ(run_cursor_fill(cursor, buffer.data(), chunk, &written), BLENDINDEX_OK);
            if (written == 0) break;
            records.insert(records.end(), buffer.begin(), buffer.begin() + 2 * written);
        }
        delete cursor;
        return records;
    }
};

TEST_F(order_api_test, slices_and_counts_match_the_file) {
    blendindex_build_options plain;
    blendindex_build_options_init(&plain);
    blendindex_build_options weighted = plain;
    const double weights[] = {0.5, 0.25, 0, 0.125, 1};
    weighted.blend = BLENDINDEX_BLEND_WEIGHTED;
    weighted.weights = weights;
    weighted.samples = 20011;
    blendindex_build_options upsampled = plain;
    const double epochs[] = {2.5, 1, 0.5, 3, 0.1};
    upsampled.blend = BLENDINDEX_BLEND_EPOCHS;
    upsampled.epochs = epochs;
    const std::vector<std::uint64_t> sizes = {5000, 3001, 0, 7, 12000};
    for (const blendindex_build_options& build : {plain, weighted, upsampled}) {
        SCOPED_TRACE(build.blend);
        const std::vector<std::uint64_t> file = built(sizes, build);
        const std::uint64_t total = file.size() / 2;
        blendindex_order_options order;
        blendindex_order_options_init(&order);
        order.blend = build.blend;
        order.weights = build.weights;
        order.samples = build.samples;
        order.epochs = build.epochs;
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
            std::vector<std::uint64_t> counts(sizes.size(), 99);
            ASSERT_EQ(run_counts_at(sizes.data(), sizes.size(), start, &order, counts.data(),
                                    nullptr, 0, nullptr),
                      BLENDINDEX_OK);
            std::vector<std::uint64_t> counted(sizes.size(), 0);
            for (std::uint64_t i = 0; i < start; ++i) ++counted[file[2 * i]];
            EXPECT_EQ(counts, counted);
        }
        EXPECT_EQ(slice(sizes, 0, BLENDINDEX_END, &order, 4096), file) << "to the end";
    }
}

TEST_F(order_api_test, a_seed_turns_draws_into_the_samples_they_stand_for) {
    const std::vector<std::uint64_t> sizes = {10, 3};
    const double epochs[] = {2, 3};
    blendindex_order_options order;
    blendindex_order_options_init(&order);
    order.blend = BLENDINDEX_BLEND_EPOCHS;
    order.epochs = epochs;
    std::vector<std::uint64_t> drawn = slice(sizes, 0, BLENDINDEX_END, &order, 7);
    order.seeded = 1;
    order.seed = 42;
    const std::vector<std::uint64_t> seeded = slice(sizes, 0, BLENDINDEX_END, &order, 7);
    ASSERT_EQ(seeded.size(), drawn.size());
    // Each pass over a dataset is a permutation of its samples.
    std::vector<std::vector<std::uint64_t>> passes(2);
    for (std::size_t i = 0; i < seeded.size(); i += 2) {
        EXPECT_EQ(seeded[i], drawn[i]);
        EXPECT_EQ(seeded[i + 1], seeded_sample(42, drawn[i], sizes[drawn[i]], drawn[i + 1]));
        EXPECT_LT(seeded[i + 1], sizes[drawn[i]]);
    }
    // The same mapping applied to records afterwards.
    ASSERT_EQ(run_seeded_samples(sizes.data(), sizes.size(), 42, drawn.data(), drawn.size() / 2),
              BLENDINDEX_OK);
    EXPECT_EQ(drawn, seeded);
    std::vector<std::uint64_t> wrong = {2, 0};
    EXPECT_EQ(run_seeded_samples(sizes.data(), sizes.size(), 42, wrong.data(), 1),
              BLENDINDEX_INVALID_ARGUMENT);
    EXPECT_EQ(wrong, (std::vector<std::uint64_t>{2, 0})) << "nothing changes";
}

TEST_F(order_api_test, wrong_slices_and_positions_say_what_is_wrong) {
    const std::vector<std::uint64_t> sizes = {3, 1};
    char message[256];
    record_cursor* cursor = reinterpret_cast<record_cursor*>(this);
    EXPECT_EQ(
        run_cursor_open(sizes.data(), 2, 3, 2, nullptr, &cursor, message, sizeof message, nullptr),
        BLENDINDEX_INVALID_ARGUMENT);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_STREQ(message,
                 "Failed to compute blended data set index order.: the records 3 to 2 are not a "
                 "slice of the 4 records");
    EXPECT_EQ(
        run_cursor_open(sizes.data(), 2, 0, 5, nullptr, &cursor, message, sizeof message, nullptr),
        BLENDINDEX_INVALID_ARGUMENT);
    std::uint64_t counts[2];
    EXPECT_EQ(run_counts_at(sizes.data(), 2, 5, nullptr, counts, message, sizeof message, nullptr),
              BLENDINDEX_INVALID_ARGUMENT);
    EXPECT_STREQ(message,
                 "Failed to compute blended data set index order.: position 5 is beyond the 4 "
                 "records");
    const std::vector<std::uint64_t> huge = {18446744073709551615u, 1};
    EXPECT_EQ(run_counts_at(huge.data(), 2, 0, nullptr, counts, message, sizeof message, nullptr),
              BLENDINDEX_TOO_LARGE);
}

}  // namespace
}  // namespace blendindex
