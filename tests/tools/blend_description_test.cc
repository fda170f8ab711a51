/*
 * Pins the exact text of blend descriptions: first single numbers through python_float_text, then
 * whole JSON objects, compared character by character. A change in spacing, key order or number
 * format therefore fails here.
 */
#include "lib/blend_description.h"

#include <gtest/gtest.h>

#include <vector>

namespace blendindex::tool {
namespace {

TEST(blend_description, writes_numbers_as_python_repr_does) {
    // The expected texts are Python's repr of the same doubles.
    const struct {
        // The values lie on both sides of the points where repr changes notation: 0.0001 is
        // written out but 5e-05 takes an exponent, and 9999999999999998.0 is written out but 1e+16
        // is not. 0.1 + 0.2 needs 17 digits to read back as the same double.
        double value;
        std::string text;
    } cases[] = {
        {0.7, "0.7"},
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-2.5, "-2.5"},
        {100.0, "100.0"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {5e-05, "5e-05"},
        {1000000000000000.0, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {123456789012345.6, "123456789012345.6"},
        {1e+16, "1e+16"},
        {1.5e+20, "1.5e+20"},
        {1e-300, "1e-300"},
        {1.7976931348623157e+308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3, "0.3333333333333333"},
    };
    for (const auto& c : cases) EXPECT_EQ(python_float_text(c.value), c.text) << c.text;
}

TEST(blend_description, is_compact_json_with_its_keys_in_order) {
    EXPECT_EQ(
        weighted_blend_json(std::vector<std::uint64_t>{1000, 500}, std::vector<double>{0.7, 0.3},
                            2000, std::vector<std::uint64_t>{1400, 600}),
        R"({"sizes":[1000,500],"weights":[0.7,0.3],"samples":2000,"counts":[1400,600]})");
    EXPECT_EQ(
        upsampled_blend_json(std::vector<std::uint64_t>{1000, 500}, std::vector<double>{2.5, 0.5},
                             std::vector<std::uint64_t>{2500, 250}),
        R"({"sizes":[1000,500],"epochs":[2.5,0.5],"counts":[2500,250]})");
    // Empty lists still give all three keys, each with an empty array.
    EXPECT_EQ(upsampled_blend_json({}, {}, {}), R"({"sizes":[],"epochs":[],"counts":[]})");
}

}  // namespace
}  // namespace blendindex::tool
