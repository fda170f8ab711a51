/*
 * Checks how dataset sizes are read from text in two forms, a JSON array or one size per line, and
 * what the errors say. Most tests hand text straight to parse_sizes_text, which returns nothing on
 * success and otherwise a message with the line number. The last test goes through
 * read_sizes_file, which puts the file's name in front of that message.
 */
#include "sizes_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace blendindex::tool {
namespace {

using Sizes = std::vector<std::uint64_t>;

TEST(sizes_text, reads_a_json_array_or_one_size_per_line) {
    // In the line form, blank lines, spaces around a number, a carriage return and a missing last
    // newline are accepted. The largest size is 2^64 - 1, and no sizes at all is a valid result in
    // both forms.
    const struct {
        std::string text;
        Sizes sizes;
    } cases[] = {
        {"[3,1]", {3, 1}},
        {"  [\n  3,\n  0,\n  18446744073709551615\n]\n", {3, 0, 18446744073709551615u}},
        {"[]", {}},
        {"3\n1\n", {3, 1}},
        {"3\r\n\n  7 \n1", {3, 7, 1}},
        {"", {}},
    };
    for (const auto& c : cases) {
        // Starts with a stale value, so the empty cases show that the result replaces what the
        // vector held.
        Sizes sizes{99};
        EXPECT_EQ(parse_sizes_text(c.text, sizes), std::nullopt) << c.text;
        EXPECT_EQ(sizes, c.sizes) << c.text;
    }
}

TEST(sizes_text, errors_name_the_line_and_the_bad_text) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"3\n\n1.5\n", "line 3: '1.5' is not a size (0 to 18446744073709551615)"},
        {"3\n18446744073709551616\n",
         "line 2: '18446744073709551616' is not a size (0 to 18446744073709551615)"},
        {"3 1\n", "line 1: '3 1' is not a size (0 to 18446744073709551615)"},
        {"[3,\n -2]", "line 2: '-2' is not an unsigned integer"},
        {"[3,\n 007]", "line 2: '007' is not an unsigned integer"},
        {"[3,\n \"4\"]", "line 2: '\"4\"' is not a size (0 to 18446744073709551615)"},
        {"[3,\n[1]]", "line 2: '[1' is not a size (0 to 18446744073709551615)"},
        {"[3\n\n 4]", "line 3: expected ',' or ']', found '4'"},
        {"[3,", "line 1: unexpected end of the text"},
        {"[3] 4", "line 1: unexpected '4' after the value"},
    };
    for (const auto& c : cases) {
        Sizes sizes;
        EXPECT_EQ(parse_sizes_text(c.text, sizes), c.error) << c.text;
    }
}

TEST(sizes_text, a_bad_line_is_quoted_short_and_escaped) {
    // A huge line, a terminal's control sequence and a zero byte: the message stays one short
    // line that a terminal shows as it is, in both forms of the file.
    const std::string huge(10'000'000, '7');
    // A quote stops after 40 characters, with dots after its closing mark. Quote marks and
    // backslashes get a backslash, and bytes outside printable ASCII become \x and two digits, so
    // an accented letter of two UTF-8 bytes gives two escapes.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"3\n" + huge + "x\n",
         "line 2: '" + std::string(40, '7') + "'... is not a size (0 to 18446744073709551615)"},
        {"\x1b]0;owned\x07\n",
         "line 1: '\\x1b]0;owned\\x07' is not a size (0 to 18446744073709551615)"},
        {std::string("4\0"
                     "5\n",
                     4),
         "line 1: '4\\x005' is not a size (0 to 18446744073709551615)"},
        {"it's \\ caf\xc3\xa9\n",
         "line 1: 'it\\'s \\\\ caf\\xc3\\xa9' is not a size (0 to 18446744073709551615)"},
    };
    for (const auto& c : cases) {
        Sizes sizes;
        EXPECT_EQ(parse_sizes_text(c.text, sizes), c.error);
        // Brackets send the same text through the JSON form, whose wording differs, so only the
        // message's length is checked.
        EXPECT_LT(parse_sizes_text("[" + c.text + "]", sizes).value_or("").size(), 200u);
    }
    Sizes sizes;
    const std::optional<std::string> json = parse_sizes_text("[1,\n\"\x1b[2J\\u0000\"]", sizes);
    ASSERT_TRUE(json);
    EXPECT_EQ(json->find('\x1b'), std::string::npos) << *json;
    EXPECT_EQ(json->find('\0'), std::string::npos) << *json;
}

class sizes_file_test : public testing::temp_dir_test {};

TEST_F(sizes_file_test, reads_a_file_or_standard_input_and_names_it_in_errors) {
    testing::write_file(path("sizes.txt"), "4\nfour\n");
    Sizes sizes;
    EXPECT_EQ(read_sizes_file(path("sizes.txt"), sizes),
              path("sizes.txt") + ": line 2: 'four' is not a size (0 to 18446744073709551615)");
    EXPECT_EQ(read_sizes_file(path("missing"), sizes),
              path("missing") + ": cannot read: No such file or directory (os error 2)");

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // Five bytes fit in the pipe's buffer, so this write returns before anyone reads. The write
    // end must then be closed, or the reader would wait for an end of file that never comes.
    ASSERT_EQ(::write(pipe_fds[1], "[5,6]", 5), 5);
    ::close(pipe_fds[1]);
    // The name "-" selects the descriptor given as the third argument, here the pipe in place of
    // standard input.
    EXPECT_EQ(read_sizes_file("-", sizes, pipe_fds[0]), std::nullopt);
    ::close(pipe_fds[0]);
    // The same vector went through the two failed reads above, and nothing of them may remain.
    EXPECT_EQ(sizes, (Sizes{5, 6}));
}

}  // namespace
}  // namespace blendindex::tool
