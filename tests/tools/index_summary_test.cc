/*
 * Checks the two texts made from an index: the table with a line per dataset, and the listing of
 * records by position. Both fixtures open the index, make a view of it and hand that to the code
 * under test, then return either the text or the fault, so that a single string comparison covers
 * success and failure. The table needs a pass over the records first, which refuses those out of
 * order within their dataset, while the listing prints what it finds.
 */
#include "index_summary.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "index_files_fixture.h"
#include "library_handles.h"

namespace blendindex::tool {
namespace {

class show_index_test : public testing::index_files_test {
  protected:
    std::string summary(const std::string& prefix) {
        std::string error;
        // The view is made from the raw pointer, so the handle stays in scope until the text is
        // ready.
        const index_handle index = open_index(prefix, error);
        if (!index) return error;
        const index_view view = view_of(index.get(), prefix);
        std::vector<dataset_summary> datasets;
        pass_progress quiet(progress_choice::none, "reading", view.total, stderr);
        if (auto fault = summarize_index(view, datasets, quiet)) return *fault;
        return format_summary(view, datasets);
    }
};

// The lag is the share of the positions so far less the samples drawn. For sizes 3 and 1, dataset
// 0 is due 2 x 0.75 = 1.5 samples before position 2 and has one, hence 0.50. For sizes 2 and 4,
// dataset 1 is due 0.67 before position 1 and has none.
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

// Before position 2, dataset 1 is due 2 x 0.5 = 1 sample and has none, hence 1.00. Dataset 0 runs
// ahead, which shows as 0.00 and not as a negative lag. The order is not the one a build gives,
// yet the summary accepts it, since each dataset's samples come in turn.
TEST_F(show_index_test, measures_the_lag_of_the_file_as_it_is) {
    // Dataset 1 waits until half of the index is gone: two samples behind at position 2.
    EXPECT_EQ(summary(write_index("[2,2]", {{0, 0}, {0, 1}, {1, 0}, {1, 1}})),
              "sizes: [2,2]\n"
              "total: 4 records in 2 datasets\n"
              "dataset  size   share  first  last  max lag\n"
              "      0     2  50.00%      0     1     0.00\n"
              "      1     2  50.00%      2     3     1.00\n");
}

// With a total of 0 a share would be 0 / 0, so a dash stands in its place, as it does for the
// first and last positions.
TEST_F(show_index_test, an_empty_index_has_no_shares) {
    EXPECT_EQ(summary(build({0})),
              "sizes: [0]\n"
              "total: 0 records in 1 datasets\n"
              "dataset  size  share  first  last  max lag\n"
              "      0     0      -      -     -     0.00\n");
}

// Two records match the sizes' sum of 2, so the index opens and the fault comes from the pass over
// the records.
TEST_F(show_index_test, refuses_a_dataset_beyond_the_count) {
    const std::string prefix = write_index("[1,1]", {{0, 0}, {7, 0}});
    EXPECT_EQ(summary(prefix),
              prefix + ".bin: record 1: expected a dataset index below 2, found 7");
}

// Sample indexes of a dataset must run 0, 1, 2 and so on up to its size, however the datasets are
// interleaved. In each example the sizes add up to the number of rows, so opening succeeds and the
// records are what is refused. The sample 18446744073709551615 is the largest 64-bit value, where
// adding one would wrap to 0.
TEST_F(show_index_test, refuses_records_out_of_their_datasets_order) {
    struct example {
        std::string input;
        testing::records rows;
        std::string fault;
    };
    for (const example& e : {
             // Swapped within a dataset, and swapped across two datasets.
             example{"[2,1]",
                     {{0, 1}, {0, 0}, {1, 0}},
                     "record 0: expected sample index 0 of dataset 0, found 1"},
             example{"[3,1]",
                     {{0, 0}, {0, 2}, {1, 0}, {0, 1}},
                     "record 1: expected sample index 1 of dataset 0, found 2"},
             example{"[3,1]",
                     {{0, 0}, {0, 1}, {0, 5}, {1, 0}},
                     "record 2: expected sample index 2 of dataset 0, found 5"},
             example{"[1,1]",
                     {{0, 0}, {1, 18446744073709551615u}},
                     "record 1: expected sample index 0 of dataset 1, found 18446744073709551615"},
             // A repeated sample, and one record too many of a dataset while another lacks one.
             example{"[2,1]",
                     {{0, 0}, {0, 0}, {1, 0}},
                     "record 1: expected sample index 1 of dataset 0, found 0"},
             example{"[1,1]",
                     {{0, 0}, {0, 1}},
                     "record 1: expected no more records of dataset 0 (size 1), found (0, 1)"},
             example{"[0,2]",
                     {{0, 0}, {1, 0}},
                     "record 0: expected no more records of dataset 0 (size 0), found (0, 0)"},
         }) {
        const std::string prefix = write_index(e.input, e.rows);
        // The sizes name the failing example, though some examples share them; the expected text
        // tells those apart.
        EXPECT_EQ(summary(prefix), prefix + ".bin: " + e.fault) << e.input;
    }
}

// Works without the summary pass, so records that pass would refuse can be printed too.
class print_records_test : public testing::index_files_test {
  protected:
    // What print_records writes, or the fault it returns.
    std::string printed(const std::string& prefix, std::uint64_t head,
                        const std::vector<std::uint64_t>& positions) {
        std::string error;
        const index_handle index = open_index(prefix, error);
        if (!index) return error;
        char* text = nullptr;
        std::size_t length = 0;
        // The stream grows its own buffer. The pointer and length are valid only after a flush or
        // close, which is why fclose comes before the string is made, and the buffer must be freed
        // by the caller.
        std::FILE* out = open_memstream(&text, &length);
        std::optional<std::string> fault =
            print_records(view_of(index.get(), prefix), head, positions, out);
        std::fclose(out);
        std::string result(text, length);
        std::free(text);
        // A fault takes the place of whatever was printed before it.
        return fault.value_or(result);
    }
};

TEST_F(print_records_test, prints_the_head_then_records_by_position) {
    const std::string prefix = build({3, 1});
    // The head gives positions 0 and 1; the listed ones follow in the order asked for, so 0
    // appears a second time.
    EXPECT_EQ(printed(prefix, 2, {3, 0}),
              "position  dataset  sample\n"
              "       0        0       0\n"
              "       1        1       0\n"
              "       3        0       2\n"
              "       0        0       0\n");
    // Four records end at position 3, so 4 is the first one past the end.
    EXPECT_EQ(printed(prefix, 0, {4}),
              prefix + ".bin: record 4: cannot read: the file ends before it");
}

// The sample has 11 digits against the 6 letters of its heading and widens that column alone; the
// others keep the width of their headings.
TEST_F(print_records_test, columns_widen_to_the_widest_cell) {
    // Printing reads the records as they are; the summary pass before it checks them.
    const std::string prefix = write_index("[1]", {{11, 12345678900}}, "wide");
    EXPECT_EQ(printed(prefix, 1, {}),
              "position  dataset       sample\n"
              "       0       11  12345678900\n");
}

TEST_F(print_records_test, the_head_crosses_blocks_of_the_reader) {
    // More records than one block of the reader holds, so that the head is read in several.
    const std::uint64_t size = 5000;
    // With a single dataset the sample index equals the position, so the expected text can be
    // worked out line by line.
    const std::string prefix = build({size});
    const std::string text = printed(prefix, size, {});
    std::string expected = "position  dataset  sample\n";
    for (std::uint64_t p = 0; p < size; ++p) {
        char line[64];
        // The widths are those of the headings, 8, 7 and 6, since no number here has more than 4
        // digits.
        std::snprintf(line, sizeof line, "%8llu  %7d  %6llu\n", static_cast<unsigned long long>(p),
                      0, static_cast<unsigned long long>(p));
        expected += line;
    }
    EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace blendindex::tool
