// Every case of tests/index_cases/cases.json through blendindex_index_open: the files of a prefix
// and whether the index is accepted, or with which status and message it is refused. The tool's
// and the Python package's tests run the same table, so that every face takes the same files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "api/call_results.h"
#include "api/entry_point.h"
#include "index/index_files.h"
#include "index/json_reader.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace blendindex {
namespace {

// Returns the first member with that key, or null if there is none. The value must be an object,
// since as_object() is followed unchecked. The result points into the object, so the parsed
// document has to outlive it.
const json_value* member(const json_value& object, std::string_view key) {
    for (const json_member& m : *object.as_object()) {
        if (m.first == key) return &m.second;
    }
    return nullptr;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. from must not be empty: an empty text is found everywhere and the loop would
// not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Makes the file that a case's entry describes at path: a text, bytes in hex, that many zero
// bytes, a FIFO, a directory or nothing (see tests/index_cases/README.md).
void make_file(const std::string& path, const json_value& entry) {
    // A plain string is the file's whole text. It has to be handled first, because member() below
    // needs an object.
    if (const std::string* text = entry.as_string()) return testing::write_file(path, *text);
    if (const json_value* hex = member(entry, "hex")) {
        return testing::write_file(path, testing::from_hex(*hex->as_string()));
    }
    if (const json_value* length = member(entry, "length")) {
        return testing::write_file(path, std::string(*length->as_uint(), '\0'));
    }
    // Pieces are pairs of a text and a count: [["ab", 2], ["c", 1]] gives "ababc". Large or deeply
    // nested files thus stay short in the table.
    if (const json_value* pieces = member(entry, "repeat")) {
        std::string text;
        for (const json_value& piece : *pieces->as_array()) {
            const json_array& pair = *piece.as_array();
            for (std::uint64_t i = 0; i < *pair[1].as_uint(); ++i) text += *pair[0].as_string();
        }
        return testing::write_file(path, text);
    }
    const std::string kind = *member(entry, "kind")->as_string();
    if (kind == "missing") return;
    if (kind == "fifo") {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    } else {
        // A failed assertion leaves this function alone; the test goes on with the case, which is
        // marked as failed.
        ASSERT_EQ(kind, "directory");
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    }
}

class index_cases : public testing::temp_dir_test {};

TEST_F(index_cases, every_face_takes_the_same_files) {
    std::string table;
    // An empty optional means that the table was read; 16 << 20 limits it to 16 MiB.
    ASSERT_EQ(read_index_file(BLENDINDEX_INDEX_CASES, 16 << 20, table), std::nullopt);
    auto parsed = parse_json(table, json_numbers::any);
    ASSERT_TRUE(std::holds_alternative<json_value>(parsed));
    const json_value& document = std::get<json_value>(parsed);
    const std::map<std::string, std::string> suffixes = {{"meta", ".meta.json"},
                                                         {"input", ".input.json"},
                                                         {"blend", ".blend.json"},
                                                         {"bin", ".bin"}};

    const json_array& cases = *member(document, "cases")->as_array();
    // An empty table would pass without checking anything.
    ASSERT_FALSE(cases.empty());
    // Gives each case its own prefix, so that no file of an earlier case is found by a later one.
    std::size_t number = 0;
    for (const json_value& c : cases) {
        const std::string name = *member(c, "name")->as_string();
        SCOPED_TRACE(name);
        const std::string prefix = path("case" + std::to_string(number++));
        // The base's files, then the case's own in their place.
        std::map<std::string, const json_value*> files;
        const json_value& base =
            *member(*member(document, "bases"), *member(c, "base")->as_string());
        // The map holds pointers into the parsed document, which lives until the end of the test.
        for (const json_member& file : *base.as_object()) files[file.first] = &file.second;
        if (const json_value* own = member(c, "files")) {
            // An entry of the case replaces the base's entry of the same key. To drop a file of
            // the base, a case gives it the kind "missing".
            for (const json_member& file : *own->as_object()) files[file.first] = &file.second;
        }
        for (const auto& [key, entry] : files) {
            ASSERT_TRUE(suffixes.count(key)) << key;
            make_file(prefix + suffixes.at(key), *entry);
        }

        testing::stderr_capture capture;
        blendindex_index* index = nullptr;
        char message[1024];
        const int status =
            run_index_open(prefix.data(), prefix.size(), &index, message, sizeof message, nullptr);
        const json_value& verdict = *member(c, "verdict");
        // The verdict is either the string "accepted" or an object with the status and the
        // message.
        if (verdict.as_string() != nullptr) {
            ASSERT_EQ(*verdict.as_string(), "accepted");
            EXPECT_EQ(status, BLENDINDEX_OK) << message;
        } else {
            EXPECT_STREQ(status_text(status), member(verdict, "status")->as_string()->c_str());
            // The table cannot know the temporary directory, so PREFIX stands for the path in its
            // messages.
            const std::string expected =
                replace_all(*member(verdict, "message")->as_string(), "PREFIX", prefix);
            // Just the beginning has to match, so the table may leave out the end of a message.
            EXPECT_EQ(std::string(message).substr(0, expected.size()), expected)
                << "the whole message: " << message;
        }
        // The index is null after a refusal, and closing null does nothing.
        blendindex_index_close(index);
        EXPECT_EQ(capture.text(), "");
    }
}

}  // namespace
}  // namespace blendindex
