/*
 * Checks the text of a progress line and the arithmetic behind it against exact strings and
 * numbers, with times passed in so that no real clock is read. One helper builds a state, another
 * turns a number of seconds into a time after a fixed start, and a third formats the line for the
 * table of layouts. The rate tests feed updates into a single state in sequence, so each
 * expectation there depends on the updates before it.
 */
#include "progress/progress_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace blendindex {
namespace {

// Half a second past a whole one, so that adding 2.6 s carries into the seconds, and one
// nanosecond can be taken off without a borrow.
constexpr wall_time start{1'700'000'000, 500'000'000};

// Rounds to the nearest nanosecond, since a product such as seconds * 1e9 may fall just below the
// whole number and a plain cast would lose one.
wall_time after(double seconds) {
    return add_nanoseconds(start, static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

// The text already in out shows that formatting appends rather than overwrites. The message reads
// error->cause only when the expectation fails, which is when error holds a value.
std::string line(const progress_state& state, wall_time now, std::uint16_t columns) {
    std::string out = "kept:";
    const std::optional<failure> error = format_progress_line(state, now, columns, out);
    EXPECT_FALSE(error) << error->cause;
    EXPECT_EQ(out.substr(0, 5), "kept:") << "the line is appended";
    return out.substr(5);
}

// Leaves last_update alone, so the first update_progress on such a state has no earlier time to
// measure from.
progress_state state_of(std::uint64_t total, std::uint64_t counted, std::optional<double> rate) {
    progress_state state;
    state.total = total;
    state.counted = counted;
    state.start_time = start;
    state.rate = rate;
    return state;
}

TEST(format_progress_line, lays_out_lines_to_the_terminal_width) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct example {
        const char* name;
        progress_state state;
        double elapsed;
        std::uint16_t columns;
        std::string expected;
    };
    // The gauge gets the columns the other text leaves: at midway 80 - 5 - 36 = 39 cells, of which
    // 0.453 is 17.67, hence 17 full cells and the digit 7. Percentages are cut, not rounded: 0.29
    // * 100 is just under 29 in a double. With too few columns the gauge vanishes but the text
    // stays whole, so rows about numbers use a width of 1. The remaining time is steps left over
    // rate: 5 / 0.001 = 5000 s, or 01:23:20.
    const std::vector<example> examples = {
        {"opening", state_of(1000, 0, std::nullopt), 0.0, 80,
         "  0%|0                                                 | 0/1000 [00:00<?, ?it/s]"},
        {"midway", state_of(1000, 453, 174.2346), 2.6, 80,
         " 45%|#################7                     | 453/1000 [00:02<00:03, 174.23it/s]"},
        {"final", state_of(1000, 1000, 175.43), 5.7, 80,
         "100%|######################################| 1000/1000 [00:05<00:00, 175.43it/s]"},
        {"29 of 100 is 28 percent", state_of(100, 29, std::nullopt), 0.0, 33,
         " 28%|9  | 29/100 [00:00<?, ?it/s]"},
        {"999 of 1000", state_of(1000, 999, std::nullopt), 0.0, 10,
         " 99%|| 999/1000 [00:00<?, ?it/s]"},
        {"total 0 at opening", state_of(0, 0, std::nullopt), 0.0, 30,
         "  0%|0  | 0/0 [00:00<?, ?it/s]"},
        {"total 0 at closing", state_of(0, 0, 0.0), 0.0, 30, "  0%|| 0/0 [00:00<00:00, 0.00it/s]"},
        {"cell boundary", state_of(2, 1, std::nullopt), 0.0, 37,
         " 50%|#####0    | 1/2 [00:00<?, ?it/s]"},
        {"gauge width 0 is written whole", state_of(2, 1, std::nullopt), 0.0, 20,
         " 50%|| 1/2 [00:00<?, ?it/s]"},
        {"counted beyond total", state_of(2, 3, std::nullopt), 0.0, 30,
         "100%|###| 3/2 [00:00<?, ?it/s]"},
        {"infinite rate", state_of(10, 10, inf), 0.0, 1, "100%|| 10/10 [00:00<00:00, infit/s]"},
        {"NaN rate", state_of(10, 10, nan), 0.0, 1, "100%|| 10/10 [00:00<00:00, NaNit/s]"},
        {"a tie rounds to even", state_of(10, 10, 0.125), 0.0, 1,
         "100%|| 10/10 [00:00<00:00, 0.12it/s]"},
        {"never in exponent form", state_of(10, 10, 1e20), 0.0, 1,
         "100%|| 10/10 [00:00<00:00, 100000000000000000000.00it/s]"},
        {"remaining beyond 2^64 seconds saturates", state_of(10, 0, 1e-300), 0.0, 1,
         "  0%|| 0/10 [00:00<5124095576030431:00:15, 0.00it/s]"},
        {"hours of elapsed time", state_of(10, 5, 0.001), 3600.9, 1,
         " 50%|| 5/10 [01:00:00<01:23:20, 0.00it/s]"},
    };
    for (const example& e : examples) {
        EXPECT_EQ(line(e.state, after(e.elapsed), e.columns), e.expected) << e.name;
    }
}

TEST(format_progress_line, a_clock_before_the_start_forms_no_line) {
    std::string out;
    const wall_time earlier{start.seconds, start.nanoseconds - 1};
    const std::optional<failure> error =
        format_progress_line(state_of(5, 0, std::nullopt), earlier, 80, out);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->cause, "second time provided was later than self");
    EXPECT_EQ(out, "");
}

TEST(format_clock, gives_minutes_and_seconds_then_hours) {
    const std::vector<std::pair<std::uint64_t, std::string>> examples = {
        {0, "00:00"},
        {61, "01:01"},
        {3599, "59:59"},
        {3600, "01:00:00"},
        {360000, "100:00:00"},
        {86399, "23:59:59"},
        {18446744073709551615u, "5124095576030431:00:15"},
    };
    for (const auto& [seconds, text] : examples) EXPECT_EQ(format_clock(seconds), text) << seconds;
}

TEST(saturating_to_uint64, cuts_towards_zero_and_saturates) {
    EXPECT_EQ(saturating_to_uint64(std::numeric_limits<double>::quiet_NaN()), 0u);
    EXPECT_EQ(saturating_to_uint64(-1.5), 0u);
    EXPECT_EQ(saturating_to_uint64(-std::numeric_limits<double>::infinity()), 0u);
    EXPECT_EQ(saturating_to_uint64(2.999), 2u);
    // The largest double below 2^64 still converts exactly; the next one, 2^64 itself, is out of
    // range, where a plain cast would be undefined.
    EXPECT_EQ(saturating_to_uint64(18446744073709549568.0), 18446744073709549568u);
    EXPECT_EQ(saturating_to_uint64(18446744073709551616.0), 18446744073709551615u);
    EXPECT_EQ(saturating_to_uint64(std::numeric_limits<double>::infinity()), 18446744073709551615u);
}

TEST(update_progress, smooths_the_rate) {
    progress_state state = state_of(100, 0, std::nullopt);
    update_progress(state, after(0.0), 0);
    EXPECT_FALSE(state.rate) << "the first update only sets the time";
    ASSERT_TRUE(state.last_update);
    update_progress(state, after(0.05), 10);
    ASSERT_TRUE(state.rate);
    EXPECT_EQ(line(state, after(0.05), 1), " 10%|| 10/100 [00:00<00:00, 200.00it/s]");
    // The new interval weighs 0.3 and the old rate 0.7: 8 steps in 0.05 s are 160 a second, and
    // 0.3 * 160 + 0.7 * 200 = 188.
    update_progress(state, after(0.10), 8);
    EXPECT_EQ(line(state, after(0.10), 1), " 18%|| 18/100 [00:00<00:00, 188.00it/s]");
    EXPECT_EQ(state.counted, 18u);
    // A closing with nothing pending pulls the rate down to 0.7 of its value.
    update_progress(state, after(0.15), 0);
    EXPECT_NEAR(*state.rate, 131.6, 1e-9);
    // A clock set back measures no interval: the rate stays and the steps still count.
    update_progress(state, after(0.01), 5);
    EXPECT_NEAR(*state.rate, 131.6, 1e-9);
    EXPECT_EQ(state.counted, 23u);
}

}  // namespace
}  // namespace blendindex
