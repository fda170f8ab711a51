/*
 * Checks the order in which a size is looked for: the controlling terminal, then the tput program,
 * then 80 by 24. Each query runs in a child process, whose terminal and PATH can be chosen without
 * touching the test's own. The child sends its answer back as text. The parser of tput's output is
 * checked directly.
 */
#include "progress/terminal_size.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace blendindex {
namespace {

using testing::child_setup;
using testing::pseudo_terminal;
using testing::run_in_child;

// Text, because a child can hand back only a string. Columns come first here, while
// pseudo_terminal takes rows first.
std::string size_text() {
    const terminal_size size = query_terminal_size();
    return std::to_string(size.columns) + "x" + std::to_string(size.rows);
}

// Characters other than digits are skipped, not treated as an end. The number wraps to 16 bits, so
// 65537 gives 1, and a result of 0 counts as no answer.
TEST(parse_tput_output, reads_the_digits_only) {
    EXPECT_EQ(parse_tput_output("80\n"), 80);
    EXPECT_EQ(parse_tput_output("1a2 3"), 123);
    EXPECT_EQ(parse_tput_output(""), std::nullopt);
    EXPECT_EQ(parse_tput_output("no digits\n"), std::nullopt);
    EXPECT_EQ(parse_tput_output("65536"), std::nullopt) << "0 modulo 65536";
    EXPECT_EQ(parse_tput_output("65537"), 1);
    // 4294967296 wraps to 0 in 32 bits, and 4294967297 to 1.
    EXPECT_EQ(parse_tput_output("4294967297"), 1);
}

class terminal_size_test : public testing::temp_dir_test {
  protected:
    // A directory for PATH whose "tput" answers cols and lines with the given outputs.
    std::string fake_tput(const std::string& cols, const std::string& lines) {
        const std::string bin = path("bin");
        std::filesystem::create_directory(bin);
        // The outputs are pasted into printf formats, so a backslash and n in an example become a
        // line feed, and an empty one prints nothing.
        testing::write_file(bin + "/tput", "#!/bin/sh\ncase \"$1\" in\ncols) printf '" + cols +
                                               "';;\nlines) printf '" + lines +
                                               "';;\nesac\necho noise >&2\n");
        ::chmod((bin + "/tput").c_str(), 0755);
        return bin;
    }
};

TEST_F(terminal_size_test, without_a_terminal_asks_tput) {
    struct example {
        std::string cols, lines, expected;
    };
    // Both answers are needed: with 50 lines but no columns the result is 80x24, not 80x50.
    for (const example& e : {
             example{"123\\n", "45\\n", "123x45"},
             example{"80\\n", "", "80x24"},
             example{"", "50\\n", "80x24"},
             example{"wide", "tall", "80x24"},
         }) {
        // Each round starts without the script of the round before.
        std::filesystem::remove_all(path("bin"));
        const std::string bin = fake_tput(e.cols, e.lines);
        EXPECT_EQ(run_in_child({.path_variable = bin}, size_text), e.expected) << e.cols << e.lines;
    }
}

TEST_F(terminal_size_test, without_a_terminal_or_tput_is_80_by_24) {
    std::filesystem::create_directory(path("empty"));
    EXPECT_EQ(run_in_child({.path_variable = path("empty")}, size_text), "80x24");
}

TEST_F(terminal_size_test, asks_the_controlling_terminal_first) {
    // The terminal and the script disagree on purpose, so 100x30 shows which one was used.
    const pseudo_terminal terminal(30, 100);
    ASSERT_FALSE(terminal.device().empty());
    const std::string bin = fake_tput("123", "45");
    EXPECT_EQ(run_in_child({.path_variable = bin, .controlling_tty = terminal.device()}, size_text),
              "100x30");
}

}  // namespace
}  // namespace blendindex
