#include "index/index_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <variant>
#include <vector>

#include "base/regular_file.h"
#include "index/json_reader.h"
#include "support/temp_dir.h"

namespace blendindex {
namespace {

using testing::write_file;

const json_value* member(const json_value& object, const std::string& key) {
    for (const auto& [name, value] : *object.as_object()) {
        if (name == key) return &value;
    }
    return nullptr;
}

// The cases live in a file that the Python package's tests read as well, so that both readers of
// a meta file answer to the same table.
class index_header_cases : public testing::temp_dir_test {
  protected:
    void SetUp() override {
        temp_dir_test::SetUp();
        std::string text;
        ASSERT_EQ(read_regular_file(BLENDINDEX_INDEX_HEADER_CASES, 1 << 20, text), std::nullopt);
        auto parsed = parse_json(text);
        ASSERT_TRUE(std::holds_alternative<json_value>(parsed));
        document_ = std::get<json_value>(std::move(parsed));
    }

    // Runs read on a file of each case's bytes and compares the fault, or lets check compare what
    // was read.
    void run(const std::string& table,
             const std::function<std::optional<index_fault>(const std::string&)>& read,
             const std::function<void(const json_value&)>& check) {
        const json_value* cases = member(document_, table);
        ASSERT_TRUE(cases != nullptr && cases->as_array() != nullptr) << table;
        ASSERT_FALSE(cases->as_array()->empty());
        for (const json_value& c : *cases->as_array()) {
            const std::string name = *member(c, "name")->as_string();
            SCOPED_TRACE(name);
            std::string bytes = member(c, "text")
                                    ? *member(c, "text")->as_string()
                                    : testing::from_hex(*member(c, "hex")->as_string());
            if (const json_value* pad = member(c, "pad_to")) bytes.resize(*pad->as_uint(), ' ');
            const std::string file = path("case");
            write_file(file, bytes);
            const std::optional<index_fault> fault = read(file);
            if (const json_value* error = member(c, "error")) {
                ASSERT_TRUE(fault) << "read, but expected " << *error->as_string();
                EXPECT_EQ(fault->file, file);
                EXPECT_EQ(fault->message, *error->as_string());
            } else {
                ASSERT_FALSE(fault) << fault->describe();
                check(c);
            }
        }
    }

  private:
    json_value document_;
};

TEST_F(index_header_cases, meta_files) {
    std::uint64_t total = 0;
    run(
        "meta", [&](const std::string& file) { return read_meta_file(file, total); },
        [&](const json_value& c) { EXPECT_EQ(total, *member(c, "total_count")->as_uint()); });
}

TEST_F(index_header_cases, input_files) {
    std::vector<std::uint64_t> sizes;
    run(
        "input", [&](const std::string& file) { return read_input_file(file, sizes); },
        [&](const json_value& c) {
            std::vector<std::uint64_t> expected;
            for (const json_value& size : *member(c, "sizes")->as_array()) {
                expected.push_back(*size.as_uint());
            }
            EXPECT_EQ(sizes, expected);
        });
}

class index_reader_test : public testing::temp_dir_test {
  protected:
    // A complete index of sizes [3, 1] at dir/name, written by hand.
    std::string write_index(const std::string& name = "blend") {
        const std::string prefix = path(name);
        write_file(prefix + ".input.json", "[3,1]");
        write_file(prefix + ".bin", testing::record_bytes({{0, 0}, {1, 0}, {0, 1}, {0, 2}}));
        write_file(prefix + ".meta.json", testing::meta_text(4));
        return prefix;
    }

    // The fault of loading the header of prefix. A reader that blocks on the FIFO at fifo is let
    // go after a while, by opening the FIFO's other end, and fails the test.
    std::string load_fault(const std::string& prefix, const std::string& fifo = "") {
        auto loading = std::async(std::launch::async, [&] {
            index_header header;
            std::optional<index_fault> fault = load_index_header(prefix, header);
            return fault ? fault->describe() : "no fault";
        });
        if (!fifo.empty() &&
            loading.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
            ADD_FAILURE() << "the reader blocks on " << fifo;
            const int unblock = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            if (unblock >= 0) ::close(unblock);
        }
        return loading.get();
    }
};

TEST_F(index_reader_test, refuses_a_fifo_at_any_name_without_blocking) {
    for (const std::string suffix : {".meta.json", ".input.json", ".bin"}) {
        const std::string prefix = write_index("blend" + suffix);
        const std::string name = prefix + suffix;
        ASSERT_EQ(::unlink(name.c_str()), 0);
        ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
        EXPECT_EQ(load_fault(prefix, name), name + ": cannot read: not a regular file");
    }
}

TEST_F(index_reader_test, refuses_devices_and_directories) {
    // An index of no records whose .bin is /dev/zero has the right size, 0, and no end.
    const std::string prefix = path("blend");
    write_file(prefix + ".input.json", "[0]");
    write_file(prefix + ".meta.json", testing::meta_text(0));
    ASSERT_EQ(::symlink("/dev/zero", (prefix + ".bin").c_str()), 0);
    EXPECT_EQ(load_fault(prefix), prefix + ".bin: cannot read: not a regular file");
    record_reader reader;
    EXPECT_EQ(reader.open(prefix + ".bin")->describe(),
              prefix + ".bin: cannot read: not a regular file");

    ASSERT_EQ(::unlink((prefix + ".bin").c_str()), 0);
    write_file(prefix + ".bin", "");
    ASSERT_EQ(::unlink((prefix + ".input.json").c_str()), 0);
    ASSERT_EQ(::mkdir((prefix + ".input.json").c_str(), 0700), 0);
    EXPECT_EQ(load_fault(prefix), prefix + ".input.json: cannot read: not a regular file");
}

TEST_F(index_reader_test, checks_the_files_against_each_other) {
    const std::string prefix = write_index();
    EXPECT_EQ(load_fault(prefix), "no fault");
    write_file(prefix + ".input.json", "[3,2]");
    EXPECT_EQ(
        load_fault(prefix),
        prefix + ".input.json: expected sizes that add up to total_count 4, found a sum of 5");
    write_file(prefix + ".input.json", "[18446744073709551615,5]");
    EXPECT_EQ(load_fault(prefix), prefix +
                                      ".input.json: expected sizes that add up to total_count 4, "
                                      "found a sum beyond 64 bits");
    write_file(prefix + ".bin", std::string(63, '\0'));
    EXPECT_EQ(load_fault(prefix), prefix + ".bin: expected 64 bytes (16 x 4 records), found 63");
    ASSERT_EQ(::unlink((prefix + ".meta.json").c_str()), 0);
    EXPECT_EQ(load_fault(prefix), prefix +
                                      ".meta.json: cannot read: No such file or directory (os "
                                      "error 2); without it the index is incomplete");
}

}  // namespace
}  // namespace blendindex
