/*
 * Checks that an index is accepted only if its files agree and its records come in the very order
 * the library would draw them. Opening the index covers the meta file, the input file, the file
 * size and a blend description; the records are then compared in blocks with the selection. Most
 * tests take a good index, damage it and expect the text of the first fault, which begins with the
 * prefix and the file at fault. The block size is a parameter so that tests can place faults at
 * the edges of small blocks.
 */
#include "index_verifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "index_files_fixture.h"
#include "library_handles.h"

namespace blendindex::tool {
namespace {

using blendindex::testing::read_file;
using blendindex::testing::record_bytes;
using blendindex::testing::write_file;

// What `verify` finds: the library's open and check of the files, then the records.
std::string verify(const std::string& prefix, pass_progress& progress,
                   std::size_t block_records = verify_block_records) {
    std::string error;
    const index_handle index = open_index(prefix, error);
    if (!index) return error;
    // No fault becomes "ok", so the tests can compare one string whatever the outcome.
    return check_records(view_of(index.get(), prefix), progress, block_records).value_or("ok");
}

class verify_index_test : public testing::index_files_test {
  protected:
    std::string verify(const std::string& prefix,
                       std::size_t block_records = verify_block_records) {
        pass_progress quiet(progress_choice::none, "checking", 0, stderr);
        // Qualified, because this member hides the free function of the same name.
        return tool::verify(prefix, quiet, block_records);
    }
};

// Covers an empty list of sizes, datasets that are all empty, and empty ones beside others.
TEST_F(verify_index_test, accepts_what_the_library_builds) {
    for (const auto& sizes : std::vector<std::vector<std::uint64_t>>{
             {3, 1}, {}, {0, 0}, {1, 0}, {2, 0, 5}, {5000, 3000}}) {
        const std::string prefix = build(sizes);
        EXPECT_EQ(verify(prefix), "ok");
    }
}

// For sizes 3 and 1 the library draws (0, 0) (1, 0) (0, 1) (0, 2), and the expected pairs come
// from that order. For sizes 2 and 4 it draws (1, 1) before (0, 1); the rows here have them the
// other way round, which keeps each dataset in order and would pass the summary, but not this
// check.
TEST_F(verify_index_test, reports_the_first_fault_with_its_file_and_record) {
    const struct {
        std::string what;
        std::string input_json;
        testing::records rows;
        std::string fault;  // after the prefix
    } cases[] = {
        {"dataset beyond the count",
         "[3,1]",
         {{0, 0}, {2, 0}, {0, 1}, {0, 2}},
         ".bin: record 1: expected (1, 0), found (2, 0)"},
        {"gap in a dataset",
         "[3,1]",
         {{0, 0}, {1, 0}, {0, 2}, {0, 1}},
         ".bin: record 2: expected (0, 1), found (0, 2)"},
        {"repeated sample",
         "[3,1]",
         {{0, 0}, {1, 0}, {0, 0}, {0, 1}},
         ".bin: record 2: expected (0, 1), found (0, 0)"},
        {"dataset drawn beyond its size",
         "[2,2]",
         {{0, 0}, {1, 0}, {0, 1}, {1, 2}},
         ".bin: record 3: expected (1, 1), found (1, 2)"},
        {"swapped records",
         "[3,1]",
         {{1, 0}, {0, 0}, {0, 1}, {0, 2}},
         ".bin: record 0: expected (0, 0), found (1, 0)"},
        {"swapped records later on, each dataset in its own order",
         "[2,4]",
         {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {1, 2}, {1, 3}},
         ".bin: record 2: expected (1, 1), found (0, 1)"},
        {"the last record changed",
         "[3,1]",
         {{0, 0}, {1, 0}, {0, 1}, {1, 0}},
         ".bin: record 3: expected (0, 2), found (1, 0)"},
        {"sizes that miss the total",
         "[3,2]",
         {{0, 0}, {1, 0}, {0, 1}, {0, 2}},
         ".input.json: expected sizes that add up to total_count 4, found a sum of 5"},
        {"sizes beyond 64 bits",
         "[18446744073709551615,5]",
         {{0, 0}},
         ".input.json: expected sizes that add up to total_count 1, found a sum beyond 64 bits"},
        {"input that is no array", "{}", {}, ".input.json: expected an array of sizes, found {"},
    };
    // The last three cases fail before a record is compared. Their total is the number of rows, so
    // sizes 3 and 2 give 5 against 4. 18446744073709551615 + 5 would wrap to 4, so the overflow is
    // reported in place of a wrapped sum.
    for (const auto& c : cases) {
        const std::string prefix = write_index(c.input_json, c.rows);
        EXPECT_EQ(verify(prefix), prefix + c.fault) << c.what;
    }
}

// Four records of 16 bytes make 64. Cutting the file to 56 leaves half a record at the end, and 65
// is a single byte too many, so the size must match exactly and not merely hold enough records.
TEST_F(verify_index_test, checks_the_meta_file_and_the_file_size) {
    const struct {
        std::string what;
        std::function<void(const std::string& prefix)> damage;
        std::string fault;  // after the prefix
    } cases[] = {
        {"no meta file", [](const std::string& p) { std::remove((p + ".meta.json").c_str()); },
         ".meta.json: cannot read: No such file or directory (os error 2); without it the index is "
         "incomplete"},
        {"empty meta file", [](const std::string& p) { write_file(p + ".meta.json", ""); },
         ".meta.json: line 1: unexpected end of the text"},
        {"other dtype",
         [](const std::string& p) {
             write_file(p + ".meta.json", R"({"dtype":"int64","total_count":4,"shape":[4,2]})");
         },
         ".meta.json: expected dtype \"uint64\", found \"int64\""},
        {"other shape",
         [](const std::string& p) {
             write_file(p + ".meta.json", R"({"dtype":"uint64","total_count":4,"shape":[4,3]})");
         },
         ".meta.json: expected shape [4,2], found [4,3]"},
        {"no total",
         [](const std::string& p) { write_file(p + ".meta.json", R"({"dtype":"uint64"})"); },
         ".meta.json: has no \"total_count\""},
        {"index file cut short",
         [](const std::string& p) { write_file(p + ".bin", read_file(p + ".bin").substr(0, 56)); },
         ".bin: expected 64 bytes (16 x 4 records), found 56"},
        {"index file too long",
         [](const std::string& p) { write_file(p + ".bin", read_file(p + ".bin") + "x"); },
         ".bin: expected 64 bytes (16 x 4 records), found 65"},
    };
    for (const auto& c : cases) {
        // A new build for each case puts back what the last one damaged.
        const std::string prefix = build({3, 1});
        c.damage(prefix);
        EXPECT_EQ(verify(prefix), prefix + c.fault) << c.what;
    }
}

// The cases also fix the order of the checks. Counts are compared with the input file before the
// weights are worked out: 4, 4, 2 is reported against the input's 3. Weights 1, 1, 0 would give
// dataset 0 5 records, yet the fault named is dataset 2, whose weight of 0 allows none.
TEST_F(verify_index_test, holds_a_blend_description_to_the_input_file_and_its_blend) {
    // 10 records shared by three equal weights give the counts 4, 3 and 3, the sizes of the
    // index that the blend is built over.
    const struct {
        std::string what;
        std::string description;
        std::string fault;  // after the prefix, or "ok"
    } cases[] = {
        {"as written",
         R"({"sizes":[10,10,10],"weights":[1.0,1.0,1.0],"samples":10,"counts":[4,3,3]})", "ok"},
        {"upsampled, with blanks",
         "{\"sizes\": [4, 3, 3],\n \"epochs\": [1, 1.0, 1e0],\n \"counts\": [4, 3, 3]}\n", "ok"},
        {"a count changed",
         R"({"sizes":[10,10,10],"weights":[1,1,1],"samples":10,"counts":[4,4,2]})",
         ".blend.json: the count of dataset 1 is 4, PREFIX.input.json has 3"},
        {"a count missing", R"({"sizes":[10,10,10],"weights":[1,1,1],"samples":10,"counts":[4,3]})",
         ".blend.json: holds 2 counts for the 3 sizes of PREFIX.input.json"},
        {"a size missing", R"({"sizes":[10,10],"weights":[1,1,1],"samples":10,"counts":[4,3,3]})",
         ".blend.json: holds 2 sizes for 3 counts"},
        {"records of a dataset of weight 0",
         R"({"sizes":[10,10,10],"weights":[1,1,0],"samples":10,"counts":[4,3,3]})",
         ".blend.json: dataset 2 has weight 0 but 3 records"},
        {"the weights changed",
         R"({"sizes":[10,10,10],"weights":[2,1,1],"samples":10,"counts":[4,3,3]})",
         ".blend.json: the weights give dataset 0 5 records, the counts say 4"},
        {"the samples changed",
         R"({"sizes":[10,10,10],"weights":[1,1,1],"samples":11,"counts":[4,3,3]})",
         ".blend.json: the weights give dataset 1 4 records, the counts say 3"},
        {"the epochs changed", R"({"sizes":[4,3,3],"epochs":[1,1,2],"counts":[4,3,3]})",
         ".blend.json: the epochs give dataset 2 6 records, the counts say 3"},
        {"weights that make no blend",
         R"({"sizes":[10,10,10],"weights":[1,-1,1],"samples":10,"counts":[4,3,3]})",
         ".blend.json: the weights make no blend: "},
        {"unreadable JSON", R"({"sizes":[10,10,10])", ".blend.json: line 1: expected ',' or '}'"},
    };
    // The recomputed counts can be followed by hand. Weights 2, 1, 1 over 10 samples give dataset
    // 0 10 x 2 / 4 = 5. Equal weights over 11 give 3.67 each, rounded to 4, 4 and 3, so dataset 0
    // still agrees and dataset 1 is the first to differ. Two epochs of 3 samples make 6.
    for (const auto& c : cases) {
        const std::string prefix = build({4, 3, 3});
        write_file(prefix + ".blend.json", c.description);
        std::string fault = c.fault;
        if (fault != "ok") {
            fault = prefix + fault;
            // The prefix is known only at run time, so messages that name a second file carry a
            // placeholder of 6 letters for it.
            const std::size_t input = fault.find("PREFIX");
            if (input != std::string::npos) fault.replace(input, 6, prefix);
        }
        // Matches just the start, because the text after "the weights make no blend: " is left
        // open.
        EXPECT_THAT(verify(prefix), ::testing::StartsWith(fault)) << c.what;
    }
    // Only a missing name means a plain index: anything else there must be readable.
    const std::string prefix = build({4, 3, 3});
    // A directory cannot be created where a file has the name, so this needs the build above to
    // have left no description from the last case.
    std::filesystem::create_directory(prefix + ".blend.json");
    EXPECT_EQ(verify(prefix), prefix + ".blend.json: cannot read: not a regular file");
}

// The meta file is read as JSON and judged by its values, not compared byte for byte with what a
// build writes.
TEST_F(verify_index_test, accepts_a_meta_file_with_blanks_and_other_member_order) {
    const std::string prefix = build({3, 1});
    write_file(prefix + ".meta.json",
               "{\n  \"shape\": [4, 2],\n  \"total_count\": 4,\n  \"dtype\": \"uint64\"\n}\n");
    EXPECT_EQ(verify(prefix), "ok");
}

// 8000 is 1142 x 7 + 6, so the last block holds records 7994 to 7999. Record 7993 ends the block
// before it, and 6004 lies inside the block that starts at 5999.
TEST_F(verify_index_test, finds_the_first_fault_of_a_block_in_any_block) {
    // Blocks of 7 records over 8000: faults at the first, a middle and the last record of a
    // block, in the first block, a later one and the last, short one.
    const std::string prefix = build({5000, 3000});
    const std::string good = read_file(prefix + ".bin");
    for (const std::size_t record : {0, 3, 6, 7, 6004, 7993, 7999}) {
        std::string bytes = good;
        // A record is 16 bytes, the dataset index first and the sample index from byte 8. This
        // flips a bit of the sample index; the line for the next record flips one of its dataset
        // index.
        bytes[16 * record + 8] ^= 1;
        // A later fault in the same block is not the one reported.
        if (record + 1 < 8000) bytes[16 * (record + 1)] ^= 1;
        write_file(prefix + ".bin", bytes);
        // The colon after the number matters: without it, a fault at record 7993 would also match
        // record 7.
        EXPECT_THAT(verify(prefix, 7), ::testing::StartsWith(prefix + ".bin: record " +
                                                             std::to_string(record) + ": expected"))
            << record;
    }
}

TEST_F(verify_index_test, follows_the_selection_of_many_datasets) {
    // 1500 datasets take the calendar strategy, 8 the tree; verify must draw what each built.
    std::vector<std::uint64_t> many(1500);
    // Sizes run from 1 to 7 and repeat, so datasets run out at different times.
    for (std::size_t d = 0; d < many.size(); ++d) many[d] = 1 + d % 7;
    for (const auto& sizes :
         std::vector<std::vector<std::uint64_t>>{many, {5, 0, 9, 1, 3, 3, 8, 2}}) {
        const std::string prefix = build(sizes);
        EXPECT_EQ(verify(prefix), "ok");
        // Two neighbouring records of different datasets swapped.
        std::string bytes = read_file(prefix + ".bin");
        // Half the number of records, as 32 is two records' bytes: the 31 records of the second
        // list start the search at 15. It then moves on until the dataset indexes of r and r + 1
        // differ.
        std::size_t r = bytes.size() / 32;
        while (bytes.compare(16 * r, 8, bytes, 16 * (r + 1), 8) == 0) ++r;
        // Swapping records of different datasets leaves each dataset's samples in order, so the
        // fault shows only against the selection itself.
        std::swap_ranges(bytes.begin() + 16 * r, bytes.begin() + 16 * (r + 1),
                         bytes.begin() + 16 * (r + 1));
        write_file(prefix + ".bin", bytes);
        EXPECT_THAT(verify(prefix), ::testing::StartsWith(prefix + ".bin: record " +
                                                          std::to_string(r) + ": expected ("));
    }
}

// The last argument of pass_progress is the least total that shows a bar: 4 records stay silent at
// 5 and are shown at 4. Blocks of 2 then give the steps 0, 50 and 100 percent. Blocks of 1 in the
// silent run would have added steps of 25, so a bar drawn there would be noticed.
TEST_F(verify_index_test, shows_progress_once_per_block_and_only_for_long_files) {
    const std::string prefix = build({3, 1});
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* sink = open_memstream(&text, &size);
    {
        // The inner scope ends both progress objects before the stream they were given is closed.
        pass_progress below(progress_choice::bar, "checking", 4, sink, 5);
        EXPECT_EQ(tool::verify(prefix, below, 1), "ok");
        pass_progress long_enough(progress_choice::bar, "checking", 4, sink, 4);
        EXPECT_EQ(tool::verify(prefix, long_enough, 2), "ok");
    }
    // Closing the stream makes text and size valid; the buffer is freed after the comparison.
    std::fclose(sink);
    EXPECT_EQ(
        std::string(text, size),
        "\rblendindex: checking:   0%\rblendindex: checking:  50%\rblendindex: checking: 100%\n");
    std::free(text);
}

}  // namespace
}  // namespace blendindex::tool
