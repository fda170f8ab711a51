/*
 * Runs the JSON writing functions against a buffered_writer over a real file and compares the
 * exact bytes that reach it. The fixture opens the file, passes the writer to the test's lambda,
 * closes it and reads the file back, so the expectations cover buffering and the final write-out
 * as well as the formatting.
 */
#include "index/json_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace blendindex {
namespace {

using testing::read_file;

class json_writer_test : public testing::temp_dir_test {
  protected:
    // Runs write against a writer over a fresh file and returns the bytes that reached it.
    template <typename Write>
    std::string written(Write&& write) {
        const std::string file = path("out.json");
        int fd = -1;
        EXPECT_TRUE(create_file(file, fd));
        {
            // The close must come before read_file, as bytes may still sit in the writer's buffer.
            // The checks are EXPECT because ASSERT cannot be used in a function that returns a
            // value.
            buffered_writer out(fd, real_file_ops());
            EXPECT_TRUE(write(out).ok());
            EXPECT_TRUE(out.close().ok());
        }
        return read_file(file);
    }

  private:
    static bool create_file(const std::string& file, int& fd) {
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        return fd >= 0;
    }
};

TEST_F(json_writer_test, size_arrays_are_compact) {
    struct array_case {
        std::vector<std::uint64_t> values;
        std::string text;
    };
    for (const array_case& c : {
             array_case{{}, "[]"},
             array_case{{0}, "[0]"},
             array_case{{3, 1}, "[3,1]"},
             array_case{{18446744073709551615u, 0, 10}, "[18446744073709551615,0,10]"},
         }) {
        EXPECT_EQ(
            written([&](buffered_writer& out) { return write_json_uint_array(out, c.values); }),
            c.text);
    }
}

TEST_F(json_writer_test, an_array_longer_than_the_buffer_arrives_whole) {
    // The largest value has 20 digits, so the text is 5000 * 20 digits, 4999 commas and 2
    // brackets: 105001 bytes.
    std::vector<std::uint64_t> values(5000, 18446744073709551615u);
    std::string expected = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        expected += (i ? "," : "") + std::to_string(values[i]);
    }
    expected += "]";
    EXPECT_EQ(written([&](buffered_writer& out) { return write_json_uint_array(out, values); }),
              expected);
}

TEST_F(json_writer_test, meta_object) {
    EXPECT_EQ(written([](buffered_writer& out) { return write_json_index_meta(out, 6); }),
              R"({"dtype":"uint64","total_count":6,"shape":[6,2]})");
    EXPECT_EQ(written([](buffered_writer& out) { return write_json_index_meta(out, 0); }),
              R"({"dtype":"uint64","total_count":0,"shape":[0,2]})");
}

TEST_F(json_writer_test, strings_use_the_standard_escapes) {
    EXPECT_EQ(written([](buffered_writer& out) {
                  return write_json_string(out, std::string("a\"b\\c\n\t\x01/", 9));
              }),
              R"("a\"b\\c\n\t\u0001/")");
}

}  // namespace
}  // namespace blendindex
