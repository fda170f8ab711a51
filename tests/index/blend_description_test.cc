/*
 * Checks the JSON text that describes a weighted or an upsampled blend, in both directions.
 * Numbers are tested first through python_float_text, then whole descriptions as exact strings.
 * The writer's output is next fed to read_blend_description and must come back unchanged, followed
 * by a handwritten text in a looser layout. The last test gives the reader broken texts and
 * compares the cause it reports for each.
 */
#include "index/blend_description.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace blendindex {
namespace {

// The cases sit on both sides of the points where the notation changes: 0.0001 is written plainly
// but 5e-05 with an exponent, 9999999999999998.0 plainly but 1e+16 with an exponent. Whole numbers
// in plain notation keep their ".0".
TEST(blend_description, writes_numbers_as_python_repr_does) {
    // The expected texts are Python's repr of the same doubles.
    const struct {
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
    // Compares texts, not values, because -0.0 == 0.0 as doubles and only the text shows the sign.
    for (const auto& c : cases) EXPECT_EQ(python_float_text(c.value), c.text) << c.text;
}

// The whole string is compared, so an added space or a changed key order fails as much as a wrong
// number.
TEST(blend_description, is_compact_json_with_its_keys_in_order) {
    EXPECT_EQ(
        weighted_blend_json(std::vector<std::uint64_t>{1000, 500}, std::vector<double>{0.7, 0.3},
                            2000, std::vector<std::uint64_t>{1400, 600}),
        R"({"sizes":[1000,500],"weights":[0.7,0.3],"samples":2000,"counts":[1400,600]})");
    EXPECT_EQ(
        upsampled_blend_json(std::vector<std::uint64_t>{1000, 500}, std::vector<double>{2.5, 0.5},
                             std::vector<std::uint64_t>{2500, 250}),
        R"({"sizes":[1000,500],"epochs":[2.5,0.5],"counts":[2500,250]})");
    // Empty arrays are written as [] and their keys stay.
    EXPECT_EQ(upsampled_blend_json({}, {}, {}), R"({"sizes":[],"epochs":[],"counts":[]})");
}

TEST(blend_description, reads_back_what_is_written) {
    // Doubles whose shortest text takes each of python_float_text's forms, read back bit for bit.
    const std::vector<double> weights{
        0.7, 1.0, 5e-05, 1e+16, 0.1 + 0.2, 5e-324, 1.7976931348623157e+308};
    // 2^64 - 1 has no exact double, so a reader that went through one would not return the same
    // size.
    const std::vector<std::uint64_t> sizes(weights.size(), 18446744073709551615u);
    // Seven datasets with 3 each make the 21 samples passed below. Such uneven weights would not
    // share the samples equally, so the counts must come from the text and not be worked out
    // again.
    const std::vector<std::uint64_t> counts(weights.size(), 3);
    blend_description weighted;
    ASSERT_EQ(read_blend_description(weighted_blend_json(sizes, weights, 21, counts), weighted),
              std::nullopt);
    EXPECT_EQ(weighted.of, blend_spec::kind::weighted);
    EXPECT_EQ(weighted.sizes, sizes);
    EXPECT_EQ(weighted.samples, 21u);
    EXPECT_EQ(weighted.counts, counts);
    // Fatal, since the loop indexes both vectors by the same i.
    ASSERT_EQ(weighted.weights.size(), weights.size());
    for (std::size_t i = 0; i < weights.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(weighted.weights[i]),
                  std::bit_cast<std::uint64_t>(weights[i]))
            << weights[i];
    }

    blend_description upsampled;
    // The keys come in another order, with spaces and line breaks, and the unknown key "later"
    // must be skipped along with its nested value. Epochs may be written as integers or with an
    // exponent: 1 and 1E2 read as 1.0 and 100.0. Two sizes beside four epochs are accepted too, so
    // the reader is not expected to compare lengths.
    ASSERT_EQ(
        read_blend_description("{ \"counts\": [2500, 250],\n \"epochs\": [2.5, 1, -0.0, 1E2],\n"
                               " \"sizes\": [1000, 500], \"later\": {\"x\": [\"y\"]} }\n",
                               upsampled),
        std::nullopt);
    EXPECT_EQ(upsampled.of, blend_spec::kind::epochs);
    EXPECT_EQ(upsampled.epochs, (std::vector<double>{2.5, 1, 0, 100}));
    // The comparison above holds for 0.0 as well, so the sign needs its own check.
    EXPECT_TRUE(std::signbit(upsampled.epochs[2]));
    EXPECT_EQ(upsampled.counts, (std::vector<std::uint64_t>{2500, 250}));
}

TEST(blend_description, says_what_is_wrong_with_a_description) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "line 1: unexpected end of the text"},
        {"[1]", "not a JSON object"},
        {R"({"sizes":[1],"epochs":[1]})", "\"counts\" is missing"},
        {R"({"counts":[1],"epochs":[1]})", "\"sizes\" is missing"},
        {R"({"sizes":1,"counts":[1],"epochs":[1]})", "\"sizes\" is not an array"},
        {R"({"sizes":[1.5],"counts":[1],"epochs":[1]})",
         "\"sizes\": '1.5' is not an unsigned integer"},
        {R"({"sizes":[1],"counts":[-1],"epochs":[1]})",
         "\"counts\": '-1' is not an unsigned integer"},
        {R"({"sizes":[1],"counts":[1]})", "it needs either \"weights\" or \"epochs\""},
        {R"({"sizes":[1],"counts":[1],"epochs":[1],"weights":[1],"samples":1})",
         "it needs either \"weights\" or \"epochs\""},
        {R"({"sizes":[1],"counts":[1],"weights":[1]})", "\"samples\" is missing"},
        {R"({"sizes":[1],"counts":[1],"weights":[1],"samples":1.0})",
         "\"samples\" is not an unsigned integer"},
        {R"({"sizes":[1],"counts":[1],"weights":["1"],"samples":1})",
         "\"weights\": '\"1\"' is not a number"},
        {R"({"sizes":[1],"counts":[1],"epochs":2})", "\"epochs\" is not an array"},
        {R"({"sizes":[1],"counts":[1],"epochs":[1],"epochs":[2]})",
         "line 1: duplicate key \"epochs\""},
        // Numbers as JSON writes them, and nothing else.
        {R"({"sizes":[1],"counts":[1],"epochs":[01]})", "line 1: '01' is not a number"},
        {R"({"sizes":[1],"counts":[1],"epochs":[-01]})", "line 1: '-01' is not a number"},
        {R"({"sizes":[1],"counts":[1],"epochs":[1.]})", "line 1: '1.' is not a number"},
        {R"({"sizes":[1],"counts":[1],"epochs":[.5]})", "line 1: '.5' is not a number"},
        {R"({"sizes":[1],"counts":[1],"epochs":[+1]})", "line 1: '+1' is not a number"},
        {R"({"sizes":[1],"counts":[1],"epochs":[1e]})", "line 1: '1e' is not a number"},
        {R"({"sizes":[1],"counts":[1],"epochs":[1.5x]})", "line 1: '1.5x' is not a number"},
        {R"({"sizes":[1],"counts":[1],"epochs":[NaN]})", "line 1: 'NaN' is not a number"},
        {R"({"sizes":[1],"counts":[1],"epochs":[Infinity]})", "line 1: 'Infinity' is not a number"},
        {R"({"sizes":[1],"counts":[1],"epochs":[1e400]})", "line 1: '1e400' is not a number"},
    };
    for (const auto& c : cases) {
        // New for each case, so nothing read from an earlier text can carry over.
        blend_description description;
        const std::optional<failure> error = read_blend_description(c.text, description);
        // Fatal because error is dereferenced next; a wrong cause, in contrast, lets the remaining
        // cases run.
        ASSERT_TRUE(error) << c.text;
        // Both sorts of error must have this one kind, so only the cause tells them apart.
        EXPECT_EQ(error->kind, failure_kind::bad_index);
        EXPECT_EQ(error->cause, c.error) << c.text;
    }
}

}  // namespace
}  // namespace blendindex
