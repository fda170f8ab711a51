#include "index_summary.h"

#include <gtest/gtest.h>

#include "index_files_fixture.h"

namespace blendindex::tool {
namespace {

class show_index_test : public testing::index_files_test {
  protected:
    std::string summary(const std::string& prefix) {
        index_header header;
        if (auto fault = load_index_header(prefix, header)) return fault->describe();
        std::vector<dataset_summary> datasets;
        percent_progress progress("reading", header.total_count, stderr);
        if (auto fault = summarize_index(header, datasets, progress)) return fault->describe();
        return format_summary(header, datasets);
    }
};

TEST_F(show_index_test, tabulates_each_dataset) {
    // (0, 0) (1, 0) (0, 1) (0, 2): dataset 0 is half a sample behind just before position 2,
    // dataset 1 a quarter just before position 1.
    EXPECT_EQ(summary(build({3, 1})),
              "sizes: [3,1]\n"
              "total: 4 records in 2 datasets\n"
              "dataset  size   share  first  last  max lag\n"
              "      0     3  75.00%      0     3     0.50\n"
              "      1     1  25.00%      1     1     0.25\n");
    // (0, 0) (1, 0) (1, 1) (0, 1) (1, 2) (1, 3)
    EXPECT_EQ(summary(build({2, 4, 0})),
              "sizes: [2,4,0]\n"
              "total: 6 records in 3 datasets\n"
              "dataset  size   share  first  last  max lag\n"
              "      0     2  33.33%      0     3     0.00\n"
              "      1     4  66.67%      1     5     0.67\n"
              "      2     0   0.00%      -     -     0.00\n");
}

TEST_F(show_index_test, measures_the_lag_of_the_file_as_it_is) {
    // Dataset 1 waits until half of the index is gone: two samples behind at position 2.
    EXPECT_EQ(summary(write_index("[2,2]", {{0, 0}, {0, 1}, {1, 0}, {1, 1}})),
              "sizes: [2,2]\n"
              "total: 4 records in 2 datasets\n"
              "dataset  size   share  first  last  max lag\n"
              "      0     2  50.00%      0     1     0.00\n"
              "      1     2  50.00%      2     3     1.00\n");
}

TEST_F(show_index_test, an_empty_index_has_no_shares) {
    EXPECT_EQ(summary(build({0})),
              "sizes: [0]\n"
              "total: 0 records in 1 datasets\n"
              "dataset  size  share  first  last  max lag\n"
              "      0     0      -      -     -     0.00\n");
}

TEST_F(show_index_test, refuses_a_dataset_beyond_the_count) {
    const std::string prefix = write_index("[1,1]", {{0, 0}, {7, 0}});
    EXPECT_EQ(summary(prefix),
              prefix + ".bin: record 1: expected a dataset index below 2, found 7");
}

TEST_F(show_index_test, prints_records_by_position) {
    const std::string prefix = build({3, 1});
    index_header header;
    ASSERT_FALSE(load_index_header(prefix, header));
    std::string text;
    ASSERT_FALSE(format_records(header, {0, 1, 3}, text));
    EXPECT_EQ(text,
              "position  dataset  sample\n"
              "       0        0       0\n"
              "       1        1       0\n"
              "       3        0       2\n");
    EXPECT_EQ(format_records(header, {4}, text)->describe(),
              prefix + ".bin: record 4: cannot read: the file ends before it");
}

}  // namespace
}  // namespace blendindex::tool
