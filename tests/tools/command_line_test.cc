#include "command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace blendindex::tool {
namespace {

using ::testing::HasSubstr;

std::variant<command, usage_error> parse(std::vector<std::string_view> args) {
    return parse_command_line(args);
}

TEST(command_line, build_takes_sizes_or_a_sizes_file) {
    const auto sizes = std::get<build_command>(
        std::get<command>(parse({"build", "out/b", "3", "0", "18446744073709551615"})));
    EXPECT_EQ(sizes.prefix, "out/b");
    EXPECT_EQ(sizes.sizes, (std::vector<std::uint64_t>{3, 0, 18446744073709551615u}));
    EXPECT_FALSE(sizes.sizes_file);

    const auto file =
        std::get<build_command>(std::get<command>(parse({"build", "out/b", "--sizes", "-"})));
    EXPECT_EQ(file.prefix, "out/b");
    EXPECT_EQ(file.sizes_file, "-");
    EXPECT_TRUE(file.sizes.empty());
}

TEST(command_line, verify_and_show_take_their_options_in_any_order) {
    const auto verify =
        std::get<verify_command>(std::get<command>(parse({"verify", "--exact", "out/b"})));
    EXPECT_EQ(verify.prefix, "out/b");
    EXPECT_TRUE(verify.exact);

    const auto show = std::get<show_command>(
        std::get<command>(parse({"show", "--at", "7", "out/b", "--head", "2", "--at", "0"})));
    EXPECT_EQ(show.prefix, "out/b");
    EXPECT_EQ(show.head, 2u);
    EXPECT_EQ(show.at, (std::vector<std::uint64_t>{7, 0}));
}

TEST(command_line, help_is_available_for_the_tool_and_each_command) {
    for (const auto& args : std::vector<std::vector<std::string_view>>{{"--help"},
                                                                       {"-h"},
                                                                       {"help"},
                                                                       {"build", "--help"},
                                                                       {"verify", "-h"},
                                                                       {"show", "--help"}}) {
        const auto parsed = parse(args);
        ASSERT_TRUE(std::holds_alternative<command>(parsed)) << args[0];
        EXPECT_THAT(std::get<help_command>(std::get<command>(parsed)).text, HasSubstr("usage:"));
    }
}

TEST(command_line, bad_arguments_say_what_is_wrong) {
    const struct {
        std::vector<std::string_view> args;
        std::string message;
    } cases[] = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"build"}, "build needs a prefix"},
        {{"build", "out/b"}, "build needs at least one size, or --sizes FILE"},
        {{"build", "out/b", "-1"}, "'-1' is not a size (0 to 18446744073709551615)"},
        {{"build", "out/b", "18446744073709551616"},
         "'18446744073709551616' is not a size (0 to 18446744073709551615)"},
        {{"build", "out/b", " 3"}, "' 3' is not a size (0 to 18446744073709551615)"},
        {{"build", "out/b", "--sizes"}, "--sizes needs a file"},
        {{"build", "out/b", "3", "--sizes", "f"},
         "give the sizes either on the command line or with --sizes"},
        {{"build", "out/b", "--exact"}, "unexpected '--exact'"},
        {{"verify"}, "verify needs a prefix"},
        {{"verify", "a", "b"}, "unexpected 'b'"},
        {{"verify", "a", "--fast"}, "unexpected '--fast'"},
        {{"show", "a", "--head"}, "--head needs a count or position (0 or more)"},
        {{"show", "a", "--at", "x"}, "--at needs a count or position (0 or more)"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<usage_error>(parsed)) << c.message;
        EXPECT_EQ(std::get<usage_error>(parsed).message, c.message);
        EXPECT_THAT(std::get<usage_error>(parsed).usage, HasSubstr("usage: blendindex"));
    }
}

}  // namespace
}  // namespace blendindex::tool
