/*
 * Compares weighted_counts and epoch_counts with a table of cases in a JSON file, and their error
 * texts with strings written here. The fixture parses the table before each TEST_F; its helpers
 * then pick an array of cases by name and turn the members of a case into the vectors that the
 * functions take. A failing case is printed whole, since the table gives its cases no line in this
 * source. The error tests at the end build their own input and need no table.
 */
#include "order/blend_counts.h"

#include <gtest/gtest.h>

#include <charconv>
#include <fstream>
#include <limits>
#include <variant>

#include "index/json_reader.h"

namespace blendindex {
namespace {

// The cases live in a file that the Python package's tests read as well, so that both
// implementations answer to the same table.
class blend_counts_cases : public ::testing::Test {
  protected:
    // The assertions here are fatal, and GoogleTest skips the test body after a fatal failure in
    // SetUp. That is why the helpers can dereference document_.as_object() without a check.
    void SetUp() override {
        std::ifstream file(BLENDINDEX_BLEND_COUNTS_CASES, std::ios::binary);
        ASSERT_TRUE(file) << BLENDINDEX_BLEND_COUNTS_CASES;
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        auto parsed = parse_json(text);
        ASSERT_TRUE(std::holds_alternative<json_value>(parsed));
        document_ = std::get<json_value>(std::move(parsed));
        ASSERT_NE(document_.as_object(), nullptr);
    }

    // The reference points into document_, so it holds as long as the fixture does. Without the
    // reported failure a misspelled name would go unnoticed: the caller's loop would run over an
    // empty array and the test would pass.
    const json_array& cases(const std::string& name) const {
        for (const auto& [key, value] : *document_.as_object()) {
            if (key == name && value.as_array() != nullptr) return *value.as_array();
        }
        ADD_FAILURE() << "no array \"" << name << "\" in the cases";
        // Static, because the returned reference must outlive this call.
        static const json_array none;
        return none;
    }

    static const json_value& member(const json_value& object, const std::string& name) {
        for (const auto& [key, value] : *object.as_object()) {
            if (key == name) return value;
        }
        ADD_FAILURE() << "a case without \"" << name << "\"";
        static const json_value none;
        return none;
    }

    // The table must hold an array of unsigned integers here, as both results are dereferenced
    // unchecked.
    static std::vector<std::uint64_t> uints(const json_value& array) {
        std::vector<std::uint64_t> values;
        for (const json_value& item : *array.as_array()) values.push_back(*item.as_uint());
        return values;
    }

    // The table writes these numbers as strings, which lets a case hold values such as nan or inf
    // that JSON has no number for; from_chars reads both.
    static std::vector<double> doubles(const json_value& array) {
        std::vector<double> values;
        for (const json_value& item : *array.as_array()) {
            const std::string& text = *item.as_string();
            double value = 0;
            const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
            // from_chars stops without an error at the first character it cannot use: "1.5x" would
            // give 1.5. Comparing the end pointer makes such an entry fail.
            EXPECT_TRUE(result.ec == std::errc() && result.ptr == text.data() + text.size())
                << text;
            values.push_back(value);
        }
        return values;
    }

    static std::string describe(const json_value& c) {
        std::string text;
        for (const auto& [key, value] : *c.as_object()) {
            text += key + "=";
            if (const json_array* items = value.as_array()) {
                for (const json_value& item : *items) {
                    // Strings are shown by their content, other items by their text; each is
                    // followed by a comma, the last one too.
                    text += (item.as_string() ? *item.as_string() : item.text) + ",";
                }
            } else {
                text += value.text;
            }
            text += " ";
        }
        return text;
    }

  private:
    // Owns what cases() and member() return references to.
    json_value document_;
};

TEST_F(blend_counts_cases, weights_share_the_samples) {
    for (const json_value& c : cases("weighted")) {
        // Starts with a stale element, so the test fails if the function appends to the vector
        // instead of replacing its content.
        std::vector<std::uint64_t> counts{99};
        EXPECT_EQ(weighted_counts(uints(member(c, "sizes")), doubles(member(c, "weights")),
                                  *member(c, "samples").as_uint(), counts),
                  std::nullopt)
            << describe(c);
        EXPECT_EQ(counts, uints(member(c, "counts"))) << describe(c);
    }
}

TEST_F(blend_counts_cases, epochs_scale_each_dataset) {
    for (const json_value& c : cases("upsampled")) {
        std::vector<std::uint64_t> counts{99};
        EXPECT_EQ(epoch_counts(uints(member(c, "sizes")), doubles(member(c, "epochs")), counts),
                  std::nullopt)
            << describe(c);
        EXPECT_EQ(counts, uints(member(c, "counts"))) << describe(c);
    }
}

// Requires only that an error comes back; the wording is compared in errors_say_what_is_wrong.
TEST_F(blend_counts_cases, bad_weights_and_epochs_are_errors) {
    for (const json_value& c : cases("weighted_errors")) {
        std::vector<std::uint64_t> counts;
        EXPECT_NE(weighted_counts(uints(member(c, "sizes")), doubles(member(c, "weights")),
                                  *member(c, "samples").as_uint(), counts),
                  std::nullopt)
            << describe(c);
    }
    for (const json_value& c : cases("upsampled_errors")) {
        std::vector<std::uint64_t> counts;
        EXPECT_NE(epoch_counts(uints(member(c, "sizes")), doubles(member(c, "epochs")), counts),
                  std::nullopt)
            << describe(c);
    }
}

// The text of an error, or "" for none.
std::string error_text(const std::optional<failure>& error) {
    // An unexpected success thus shows up as a mismatch with "" instead of dereferencing an empty
    // optional.
    return error ? error->cause : std::string();
}

TEST(blend_counts, errors_say_what_is_wrong) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::uint64_t> counts;
    const std::vector<std::uint64_t> two{1, 2};
    EXPECT_EQ(error_text(weighted_counts(two, std::vector<double>{1, nan}, 3, counts)),
              "the weight of dataset 1 is nan, not a finite number of 0 or more");
    // Each weight is valid alone, but together they leave nothing to share the samples by.
    EXPECT_EQ(error_text(weighted_counts(two, std::vector<double>{0, 0}, 3, counts)),
              "the weights add up to 0");
    EXPECT_EQ(error_text(weighted_counts(two, std::vector<double>{1, 1}, 0, counts)),
              "the number of samples must be at least 1");
    EXPECT_EQ(error_text(weighted_counts(std::vector<std::uint64_t>{0, 2},
                                         std::vector<double>{0.5, 1}, 3, counts)),
              "dataset 0 has the weight 0.5 but no samples to draw from");
    EXPECT_EQ(error_text(epoch_counts(two, std::vector<double>{1, -0.5}, counts)),
              "the epoch count of dataset 1 is -0.5, not a finite number of 0 or more");
    // The size is 2^64 - 1, the largest that fits, so two epochs of it overflow within a single
    // dataset.
    const std::optional<failure> too_many = epoch_counts(
        std::vector<std::uint64_t>{18446744073709551615u}, std::vector<double>{2}, counts);
    // Fatal, since the next lines dereference the optional.
    ASSERT_TRUE(too_many);
    EXPECT_EQ(too_many->kind, failure_kind::too_large);
    EXPECT_EQ(too_many->cause,
              "dataset 0: 18446744073709551615 x 2 epochs is more than 18446744073709551615 "
              "samples");
    // Each count of 2^63 fits, but their sum is 2^64, one more than the maximum: the overflow is
    // in the total and not in a dataset.
    EXPECT_EQ(error_text(epoch_counts(
                  std::vector<std::uint64_t>{std::uint64_t{1} << 63, std::uint64_t{1} << 63},
                  std::vector<double>{1, 1}, counts)),
              "the counts add up to more than 18446744073709551615 samples");
}

}  // namespace
}  // namespace blendindex
