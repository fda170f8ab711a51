/*
 * Checks the index record's byte layout, the output names built from a prefix and the
 * overflow-checked sum of sizes, against literal expected values. Records are encoded and decoded
 * separately against the same bytes, so two functions that merely agree with each other on a wrong
 * layout would still fail.
 */
#include "format/index_format.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace blendindex {
namespace {

TEST(index_format, records_are_two_little_endian_fields_dataset_first) {
    struct example {
        BlendedIndexEntry record;
        std::array<unsigned char, record_size> bytes;
    };
    for (const example& e : {
             example{{1, 0}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
             example{{0, 0x0102030405060708u}, {0, 0, 0, 0, 0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}},
             example{{18446744073709551615u, 0x8000000000000000u},
                     {255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0x80}},
         }) {
        std::array<unsigned char, record_size> encoded{};
        encode_record(e.record, encoded.data());
        EXPECT_EQ(encoded, e.bytes) << e.record.dataset_index << ", " << e.record.sample_index;
        EXPECT_EQ(decode_record(e.bytes.data()), e.record);
    }
}

TEST(index_format, paths_append_the_suffixes_to_the_prefix_byte_for_byte) {
    const std::optional<output_paths> paths = make_output_paths("out/blend.");
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->input, "out/blend..input.json");
    EXPECT_EQ(paths->index, "out/blend..bin");
    EXPECT_EQ(paths->meta, "out/blend..meta.json");
    EXPECT_EQ(make_output_paths("")->index, ".bin");
    // The explicit length keeps the NUL inside the string; a plain literal would end at "a".
    EXPECT_EQ(make_output_paths(std::string("a\0b", 3)), std::nullopt);
}

TEST(index_format, total_count_reports_overflow) {
    EXPECT_EQ(checked_total_count(std::vector<std::uint64_t>{}), 0u);
    EXPECT_EQ(checked_total_count(std::vector<std::uint64_t>{18446744073709551614u, 1}),
              18446744073709551615u);
    EXPECT_EQ(checked_total_count(std::vector<std::uint64_t>{18446744073709551615u, 1}),
              std::nullopt);
    // Here the sum wraps to 0 at the second size and adding the last 0 overflows nothing, so a
    // check of only the final addition would miss it.
    EXPECT_EQ(checked_total_count(std::vector<std::uint64_t>{1, 18446744073709551615u, 0}),
              std::nullopt);
}

}  // namespace
}  // namespace blendindex
