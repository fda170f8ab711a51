/*
 * Checks how the words of a command line become a command or a usage_error. The tests pass the
 * words, without the program's name, through parse and unpack the result with std::get: once for
 * command, then once for the kind of command, as command is itself a variant. std::get throws when
 * another alternative is held, so a line refused by mistake fails its test with an exception. The
 * files named here are not opened; the tests compare what was parsed, and the last one compares
 * the messages of refused lines.
 */
#include "command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace blendindex::tool {
namespace {

using ::testing::HasSubstr;

// Taking a vector by value lets the tests write the words as a braced list. The vector is gone
// once the call returns, but the words are string literals and outlive it.
std::variant<command, usage_error> parse(std::vector<std::string_view> args) {
    return parse_command_line(args);
}

TEST(command_line, build_takes_sizes_or_a_sizes_file) {
    // The sizes cover both ends of the range: 0 is a size like another, and 18446744073709551615
    // is the largest value of 64 bits. They keep the order in which they were given.
    const auto sizes = std::get<build_command>(
        std::get<command>(parse({"build", "out/b", "3", "0", "18446744073709551615"})));
    EXPECT_EQ(sizes.prefix, "out/b");
    EXPECT_EQ(sizes.sizes, (std::vector<std::uint64_t>{3, 0, 18446744073709551615u}));
    EXPECT_FALSE(sizes.sizes_file);

    // A lone dash is taken as the value of --sizes and kept as it is, not read as an option. The
    // list of sizes stays empty, as the sizes come from one source or the other.
    const auto file =
        std::get<build_command>(std::get<command>(parse({"build", "out/b", "--sizes", "-"})));
    EXPECT_EQ(file.prefix, "out/b");
    EXPECT_EQ(file.sizes_file, "-");
    EXPECT_TRUE(file.sizes.empty());
}

TEST(command_line, build_takes_weights_with_samples_or_epochs) {
    // The options follow the sizes here and come before the prefix in the next case, so the place
    // of an option does not matter. An option that was not given stays unset, which the checks on
    // epochs and weights rely on.
    const auto weighted = std::get<build_command>(std::get<command>(
        parse({"build", "out/b", "1000", "500", "--weights", "0.7,0.3", "--samples", "2000"})));
    EXPECT_EQ(weighted.sizes, (std::vector<std::uint64_t>{1000, 500}));
    EXPECT_EQ(weighted.weights, (std::vector<double>{0.7, 0.3}));
    EXPECT_EQ(weighted.samples, 2000u);
    EXPECT_FALSE(weighted.epochs);

    // The prefix is the first word that is neither an option nor an option's value: out/b,
    // although --epochs 2.5,0,1e-3 stands before it. The list may hold a zero and numbers with an
    // exponent.
    const auto upsampled = std::get<build_command>(
        std::get<command>(parse({"build", "--epochs", "2.5,0,1e-3", "out/b", "--sizes", "f"})));
    EXPECT_EQ(upsampled.epochs, (std::vector<double>{2.5, 0, 1e-3}));
    EXPECT_EQ(upsampled.sizes_file, "f");
    EXPECT_FALSE(upsampled.weights);

    // Read here and refused by the counts, which say why.
    std::vector<double> values;
    // The size is asserted before the elements are used, as an index past the end would be
    // undefined.
    ASSERT_TRUE(parse_number_list("nan,-inf,-0.0", values));
    ASSERT_EQ(values.size(), 3u);
    EXPECT_TRUE(std::isnan(values[0]));
    EXPECT_EQ(values[1], -std::numeric_limits<double>::infinity());
    // -0.0 compares equal to 0, so only signbit shows that the sign was kept. In the same way NaN
    // equals nothing, itself included, and needs isnan above.
    EXPECT_TRUE(values[2] == 0 && std::signbit(values[2]));
}

TEST(command_line, a_double_dash_ends_the_options) {
    // After the double dash, --help is a plain word and becomes the prefix instead of asking for
    // help. The options before it keep their meaning.
    const auto build = std::get<build_command>(std::get<command>(
        parse({"build", "--weights", "1", "--samples", "3", "--", "--help", "3"})));
    EXPECT_EQ(build.prefix, "--help");
    EXPECT_EQ(build.sizes, (std::vector<std::uint64_t>{3}));
    // The last --samples comes after the double dash, so it is read as a size and refused as one.
    // --weights has no --samples N here either, yet the message is about the size: the words are
    // read before the options are checked against each other.
    EXPECT_EQ(std::get<usage_error>(parse({"build", "--weights", "1", "--", "p", "3", "--samples"}))
                  .message,
              "'--samples' is not a size (0 to 18446744073709551615)");
    EXPECT_EQ(
        std::get<verify_command>(std::get<command>(parse({"verify", "--", "--exact"}))).prefix,
        "--exact");
    EXPECT_EQ(std::get<show_command>(std::get<command>(parse({"show", "--", "-h"}))).prefix, "-h");
}

// The mode of --progress in what build, verify and show parse.
progress_choice progress_of(const command& parsed) {
    // visit needs the same return type for each kind of command. The requires test picks the
    // branch when compiling, so a command without a progress member still compiles and fails the
    // test only when it is passed in.
    return std::visit(
        [](const auto& c) {
            if constexpr (requires { c.progress; }) {
                return c.progress;
            } else {
                ADD_FAILURE() << "a command without --progress";
                // ADD_FAILURE does not leave the function, so a value must still be returned.
                return progress_choice::auto_choice;
            }
        },
        parsed);
}

TEST(command_line, build_verify_and_show_take_a_progress_mode_and_build_reuse) {
    // Without the options the mode is auto_choice and reuse is off; the cases below give both.
    const auto plain = std::get<build_command>(std::get<command>(parse({"build", "out/b", "3"})));
    EXPECT_EQ(plain.progress, progress_choice::auto_choice);
    EXPECT_FALSE(plain.reuse);
    const struct {
        std::string_view mode;
        progress_choice choice;
    } cases[] = {{"auto", progress_choice::auto_choice},
                 {"bar", progress_choice::bar},
                 {"log", progress_choice::log},
                 {"none", progress_choice::none}};
    for (const auto& c : cases) {
        // The mode is placed differently in each of the three commands: before the prefix in
        // build, after it in verify, and between show and its prefix. --reuse takes no value and
        // may come last.
        const auto build = std::get<build_command>(
            std::get<command>(parse({"build", "--progress", c.mode, "out/b", "3", "--reuse"})));
        EXPECT_EQ(build.progress, c.choice) << c.mode;
        EXPECT_TRUE(build.reuse);
        EXPECT_EQ(progress_of(std::get<command>(parse({"verify", "out/b", "--progress", c.mode}))),
                  c.choice);
        EXPECT_EQ(progress_of(std::get<command>(
                      parse({"show", "--progress", c.mode, "out/b", "--head", "2"}))),
                  c.choice);
    }
    EXPECT_EQ(progress_of(std::get<command>(parse({"show", "out/b"}))),
              progress_choice::auto_choice);
}

TEST(command_line, build_writes_on_a_second_thread_unless_told_not_to) {
    // The default is on. The other two cases give the option after the size and before it, and the
    // word on or off must not be taken for a size.
    EXPECT_TRUE(
        std::get<build_command>(std::get<command>(parse({"build", "b", "3"}))).writer_thread);
    EXPECT_FALSE(std::get<build_command>(
                     std::get<command>(parse({"build", "b", "3", "--writer-thread", "off"})))
                     .writer_thread);
    EXPECT_TRUE(std::get<build_command>(
                    std::get<command>(parse({"build", "b", "--writer-thread", "on", "3"})))
                    .writer_thread);
}

TEST(command_line, records_and_counts_at_take_the_order_as_build_takes_its_blend) {
    // The two words "1" in a row differ in meaning: the first is the value of --start, the second
    // is a size. So the sizes are 3 and 1 although options stand between them.
    const auto slice = std::get<records_command>(std::get<command>(
        parse({"records", "3", "--start", "1", "1", "--stop", "4", "--text", "--seed", "9"})));
    EXPECT_EQ(slice.order.sizes, (std::vector<std::uint64_t>{3, 1}));
    EXPECT_EQ(slice.start, 1u);
    EXPECT_EQ(slice.stop, 4u);
    EXPECT_FALSE(slice.rank);
    EXPECT_TRUE(slice.text);
    EXPECT_EQ(slice.order.seed, 9u);

    // --ranks comes first and --rank last, so the pair can be complete only once all words are
    // read. Rank 7 of 8 is the highest allowed, as ranks count from 0.
    const auto shard = std::get<records_command>(std::get<command>(
        parse({"records", "--ranks", "8", "--sizes", "-", "--rank", "7", "--epochs", "2"})));
    ASSERT_TRUE(shard.rank);
    EXPECT_EQ(shard.rank->rank, 7u);
    EXPECT_EQ(shard.rank->ranks, 8u);
    // With a rank given, start and stop stay unset; the two ways to choose records exclude each
    // other.
    EXPECT_FALSE(shard.start || shard.stop || shard.text || shard.order.seed);
    EXPECT_EQ(shard.order.sizes_file, "-");
    EXPECT_EQ(shard.order.epochs, (std::vector<double>{2}));

    // The first free word is the position and the ones after it are sizes: 18446744073709551615,
    // then 4 and 5. The position may be as large as a size, and the options may stand on either
    // side.
    const auto counts = std::get<counts_at_command>(std::get<command>(parse(
        {"counts-at", "--weights", "1,2", "18446744073709551615", "4", "5", "--samples", "6"})));
    EXPECT_EQ(counts.position, 18446744073709551615u);
    EXPECT_EQ(counts.order.sizes, (std::vector<std::uint64_t>{4, 5}));
    EXPECT_EQ(counts.order.weights, (std::vector<double>{1, 2}));
    EXPECT_EQ(counts.order.samples, 6u);
}

TEST(command_line, verify_and_show_take_their_options_in_any_order) {
    // --exact is what every verify does; it is accepted for the scripts that give it.
    const auto verify =
        std::get<verify_command>(std::get<command>(parse({"verify", "--exact", "out/b"})));
    EXPECT_EQ(verify.prefix, "out/b");

    // --at may be repeated, unlike the options that are refused when given twice, and its
    // positions keep the order given, 7 before 0, unsorted and with other words in between.
    const auto show = std::get<show_command>(
        std::get<command>(parse({"show", "--at", "7", "out/b", "--head", "2", "--at", "0"})));
    EXPECT_EQ(show.prefix, "out/b");
    EXPECT_EQ(show.head, 2u);
    EXPECT_EQ(show.at, (std::vector<std::uint64_t>{7, 0}));
}

TEST(command_line, help_is_available_for_the_tool_and_each_command) {
    // Both forms are covered for each command, "help build" and "build --help". In "build p 3 -h"
    // the help request wins although a prefix and a size were already read.
    const struct {
        std::vector<std::string_view> args;
        std::string usage;
    } cases[] = {
        {{"--help"}, "usage: blendindex COMMAND"},
        {{"-h"}, "usage: blendindex COMMAND"},
        {{"help"}, "usage: blendindex COMMAND"},
        {{"help", "help"}, "usage: blendindex COMMAND"},
        {{"build", "--help"}, "usage: blendindex build"},
        {{"build", "p", "3", "-h"}, "usage: blendindex build"},
        {{"help", "build"}, "usage: blendindex build"},
        {{"verify", "-h"}, "usage: blendindex verify"},
        {{"help", "verify"}, "usage: blendindex verify"},
        {{"show", "--help"}, "usage: blendindex show"},
        {{"help", "show"}, "usage: blendindex show"},
        {{"records", "--help"}, "usage: blendindex records"},
        {{"help", "records"}, "usage: blendindex records"},
        {{"counts-at", "-h"}, "usage: blendindex counts-at"},
        {{"help", "counts-at"}, "usage: blendindex counts-at"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse(c.args);
        // ASSERT ends the test at the first line that is refused, before the std::get calls below
        // would throw.
        ASSERT_TRUE(std::holds_alternative<command>(parsed)) << c.usage;
        // Only the usage line is looked for, so the rest of the help text can change freely.
        EXPECT_THAT(std::get<help_command>(std::get<command>(parsed)).text, HasSubstr(c.usage));
    }
    EXPECT_TRUE(std::holds_alternative<version_command>(std::get<command>(parse({"--version"}))));
}

TEST(command_line, bad_arguments_say_what_is_wrong) {
    const struct {
        // Many cases sit just past a limit: 18446744073709551616 is one more than 64 bits hold,
        // and --rank 2 with --ranks 2 is one too high, as the ranks are 0 and 1. Others hold text
        // that a lenient number parser would accept, such as a leading space, 0x1 or a trailing
        // comma.
        std::vector<std::string_view> args;
        // The whole message is compared, with its quotes and ranges, so a new wording in the
        // parser has to be made here too.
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
        {{"build", "out/b", "3", "--weights", "1"}, "--weights needs --samples N"},
        {{"build", "out/b", "3", "--samples", "3"}, "--samples goes with --weights"},
        {{"build", "out/b", "3", "--weights", "1", "--samples", "3", "--epochs", "1"},
         "give either --weights or --epochs"},
        {{"build", "out/b", "3", "--weights"}, "--weights needs a list such as 1,0.5"},
        {{"build", "out/b", "3", "--epochs", "1,,2"},
         "--epochs needs numbers separated by commas, found '1,,2'"},
        {{"build", "out/b", "3", "--epochs", "1,"},
         "--epochs needs numbers separated by commas, found '1,'"},
        {{"build", "out/b", "3", "--weights", "1 ,2"},
         "--weights needs numbers separated by commas, found '1 ,2'"},
        {{"build", "out/b", "3", "--weights", "0x1"},
         "--weights needs numbers separated by commas, found '0x1'"},
        {{"build", "out/b", "3", "--epochs", "1", "--epochs", "1"}, "--epochs is given twice"},
        {{"build", "out/b", "3", "--weights", "1", "--samples", "-1"},
         "--samples needs a count (0 to 18446744073709551615)"},
        {{"build", "out/b", "3", "--weights", "1", "--samples", "1", "--samples", "1"},
         "--samples is given twice"},
        {{"build", "out/b", "3", "--weights", "1", "--samples", "0"},
         "--samples must be at least 1"},
        {{"build", "out/b", "3", "--progress"}, "--progress needs auto, bar, log or none"},
        {{"build", "out/b", "3", "--progress", "quiet"}, "--progress needs auto, bar, log or none"},
        {{"build", "out/b", "3", "--progress", "log", "--progress", "none"},
         "--progress is given twice"},
        {{"verify", "a", "--progress", "fast"}, "--progress needs auto, bar, log or none"},
        {{"show", "a", "--progress", "bar", "--progress", "bar"}, "--progress is given twice"},
        {{"verify"}, "verify needs a prefix"},
        {{"verify", "a", "b"}, "unexpected 'b'"},
        {{"verify", "a", "--fast"}, "unexpected '--fast'"},
        {{"show", "a", "--head"}, "--head needs a count or position (0 or more)"},
        {{"show", "a", "--at", "x"}, "--at needs a count or position (0 or more)"},
        {{"help", "bulid"},
         "no help on 'bulid': the commands are build, verify, show, records and counts-at"},
        {{"build", "out/b", "3", "--writer-thread", "yes"}, "--writer-thread needs on or off"},
        {{"records"}, "records needs at least one size, or --sizes FILE"},
        {{"records", "3", "--rank", "1"}, "--rank and --ranks go together"},
        {{"records", "3", "--ranks", "2"}, "--rank and --ranks go together"},
        {{"records", "3", "--rank", "2", "--ranks", "2"}, "--rank 2 is not below --ranks 2"},
        {{"records", "3", "--rank", "0", "--ranks", "0"}, "--ranks must be at least 1"},
        {{"records", "3", "--rank", "0", "--ranks", "2", "--stop", "1"},
         "give either --rank or --start and --stop"},
        {{"records", "3", "--start", "2", "--stop", "1"}, "--start 2 is beyond --stop 1"},
        {{"records", "3", "--start", "-1"}, "--start needs a number (0 to 18446744073709551615)"},
        {{"records", "3", "--stop", "1", "--stop", "1"}, "--stop is given twice"},
        {{"records", "3", "--seed", "x"}, "--seed needs a number (0 to 18446744073709551615)"},
        {{"records", "3", "--weights", "1"}, "--weights needs --samples N"},
        {{"records", "out/b", "3"}, "'out/b' is not a size (0 to 18446744073709551615)"},
        {{"counts-at"}, "counts-at needs a position"},
        {{"counts-at", "x", "3"}, "'x' is not a position (0 to 18446744073709551615)"},
        {{"counts-at", "3"}, "counts-at needs at least one size, or --sizes FILE"},
        {{"counts-at", "3", "3", "--text"}, "unexpected '--text'"},
        {{"help", "build", "show"}, "help takes one command, found 'show'"},
        {{"--verison"}, "unknown command '--verison'"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse(c.args);
        // A line that parses after all ends the test here, and the cases after it are not tried; a
        // wrong message below is reported and the loop goes on. The expected message names the
        // case in the output.
        ASSERT_TRUE(std::holds_alternative<usage_error>(parsed)) << c.message;
        EXPECT_EQ(std::get<usage_error>(parsed).message, c.message);
    }
}

}  // namespace
}  // namespace blendindex::tool
