/*
 * Checks how index meta and input files are read, driven by a JSON table of cases. The fixture
 * parses that table before each test; its run loop turns every case into a file on disk, hands the
 * file to a reader and compares either the reported fault or the value read. Each test supplies
 * the reader and the check as two lambdas that share a local variable: the reader fills it and the
 * check compares it with the table.
 */
#include "index/index_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "index/index_files.h"
#include "index/json_reader.h"
#include "support/temp_dir.h"

namespace blendindex {
namespace {

using testing::write_file;

// Returns the first value under key, or null when there is none. The pointer leads into object
// itself, so it must not outlive it. object has to hold a JSON object, as the result of as_object
// is used unchecked.
const json_value* member(const json_value& object, const std::string& key) {
    for (const auto& [name, value] : *object.as_object()) {
        if (name == key) return &value;
    }
    return nullptr;
}

// The cases of single files live in a file that the Python package's tests read as well; the
// cases of whole prefixes are tests/index_cases/cases.json.
class index_header_cases : public testing::temp_dir_test {
  protected:
    void SetUp() override {
        temp_dir_test::SetUp();
        std::string text;
        ASSERT_EQ(read_index_file(BLENDINDEX_INDEX_HEADER_CASES, 1 << 20, text), std::nullopt);
        auto parsed = parse_json(text);
        ASSERT_TRUE(std::holds_alternative<json_value>(parsed));
        document_ = std::get<json_value>(std::move(parsed));
    }

    // Runs read on a file of each case's bytes and compares the fault, or lets check compare what
    // was read.
    void run(const std::string& table,
             const std::function<std::optional<failure>(const std::string&)>& read,
             const std::function<void(const json_value&)>& check) {
        const json_value* cases = member(document_, table);
        ASSERT_TRUE(cases != nullptr && cases->as_array() != nullptr) << table;
        // An empty table would let the test pass without trying a single case.
        ASSERT_FALSE(cases->as_array()->empty());
        for (const json_value& c : *cases->as_array()) {
            const std::string name = *member(c, "name")->as_string();
            SCOPED_TRACE(name);
            std::string bytes = member(c, "text")
                                    ? *member(c, "text")->as_string()
                                    : testing::from_hex(*member(c, "hex")->as_string());
            // Spaces bring a case to pad_to bytes, so the table can ask for a long file without
            // spelling it out: a text of 2 bytes with pad_to 10 gains 8 spaces.
            if (const json_value* pad = member(c, "pad_to")) bytes.resize(*pad->as_uint(), ' ');
            const std::string file = path("case");
            write_file(file, bytes);
            const std::optional<failure> fault = read(file);
            if (const json_value* error = member(c, "error")) {
                ASSERT_TRUE(fault) << "read, but expected " << *error->as_string();
                EXPECT_EQ(fault->cause, file + ": " + *error->as_string());
                EXPECT_EQ(fault->message, "");
            } else {
                // check looks at what read stored, which counts only when read reported no fault.
                ASSERT_FALSE(fault) << fault->cause;
                check(c);
            }
        }
    }

  private:
    json_value document_;
};

// A file of the table read as the index's reader reads it: whole, through its descriptor, then
// parsed.
std::optional<failure> read_and_parse(
    const std::string& file, std::size_t limit,
    const std::function<std::optional<failure>(const std::string&)>& parse) {
    std::string text;
    if (std::optional<failure> failed = read_index_file(file, limit, text)) return failed;
    return parse(text);
}

TEST_F(index_header_cases, meta_files) {
    std::uint64_t total = 0;
    run(
        "meta",
        [&](const std::string& file) {
            return read_and_parse(file, meta_file_limit, [&](const std::string& text) {
                return parse_meta_text(file, text, total);
            });
        },
        [&](const json_value& c) { EXPECT_EQ(total, *member(c, "total_count")->as_uint()); });
}

TEST_F(index_header_cases, input_files) {
    // One vector serves every case, so parsing must leave only the current file's sizes in it:
    // after [3,1], a file with [2] has to give [2], not [3,1,2].
    std::vector<std::uint64_t> sizes;
    run(
        "input",
        [&](const std::string& file) {
            return read_and_parse(file, input_file_limit, [&](const std::string& text) {
                return parse_input_text(file, text, sizes);
            });
        },
        [&](const json_value& c) {
            std::vector<std::uint64_t> expected;
            for (const json_value& size : *member(c, "sizes")->as_array()) {
                expected.push_back(*size.as_uint());
            }
            EXPECT_EQ(sizes, expected);
        });
}

}  // namespace
}  // namespace blendindex
