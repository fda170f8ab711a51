#include "progress/progress_bar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_display.h"
#include "support/progress_probe.h"

namespace blendindex {
namespace {

const std::string hide = "\x1b[?25l";
const std::string show = "\x1b[?25h";
const std::string col1 = "\x1b[1G";

using testing::fake_display;

TEST(progress_bar, writes_opening_first_step_throttled_redraw_and_closing) {
    fake_display display;
    const std::string opening = "  0%|0            | 0/3 [00:00<?, ?it/s]";
    progress_bar bar(3, display.registry());
    EXPECT_EQ(display.take(), hide + col1 + opening + show);

    EXPECT_EQ(bar.next(), 0u);
    EXPECT_EQ(display.take(), hide + col1 + opening + show) << "the first step always redraws";

    display.at_ms(20);
    EXPECT_EQ(bar.next(), 1u);
    EXPECT_EQ(display.take(), "") << "within 1/24 s of the last update";

    display.at_ms(50);
    EXPECT_EQ(bar.next(), 2u);
    EXPECT_EQ(display.take(), hide + col1 + " 66%|###3 | 2/3 [00:00<00:00, 40.00it/s]" + show);

    display.at_ms(60);
    EXPECT_EQ(bar.next(), std::nullopt);
    EXPECT_EQ(display.take(), "");

    display.at_ms(100);
    bar.close();
    EXPECT_EQ(display.take(), col1 + "100%|#####| 3/3 [00:00<00:00, 34.00it/s]\n");
}

// A notice is a plain line when no bar is on the screen; above open bars it takes the top bar's
// row, clears what is below, and the bars are drawn again under it.
TEST(progress_bar, a_notice_is_a_line_of_its_own_above_the_bars) {
    fake_display display;
    const std::string line = "Waiting for x.lock, held by another build.";
    display.registry().notice(line);
    EXPECT_EQ(display.take(), line + "\n");

    progress_bar bar(3, display.registry());
    const std::string drawn = display.take();
    display.registry().notice(line);
    EXPECT_EQ(display.take(), col1 + line + "\x1b[J\n" + drawn);
    bar.close();
}

TEST(progress_bar, redraws_no_sooner_than_the_interval) {
    fake_display display;
    display.size = {50, 5};
    progress_bar bar(2, display.registry());
    EXPECT_EQ(display.take(),
              hide + col1 + "  0%|0                      | 0/2 [00:00<?, ?it/s]" + show);
    EXPECT_EQ(bar.next(), 0u);
    display.take();
    display.now = add_nanoseconds({100, 0}, redraw_interval_ns - 1);
    EXPECT_EQ(bar.next(), 1u);
    EXPECT_EQ(display.take(), "");
    display.now = add_nanoseconds({100, 0}, redraw_interval_ns);
    EXPECT_EQ(bar.next(), std::nullopt);
    EXPECT_NE(display.take(), "") << "exactly at next_redraw";
    bar.close();
}

TEST(progress_bar, a_line_is_filled_to_the_width_of_the_redraw) {
    // The terminal shrinks between the redraw's own query and the line's.
    fake_display display;
    display.on_size_query = [&] {
        display.size = display.size_queries % 2 == 1 ? terminal_size{50, 5} : terminal_size{40, 5};
    };
    progress_bar bar(3, display.registry());
    EXPECT_EQ(display.take(), hide + col1 + "  0%|0            | 0/3 [00:00<?, ?it/s]" +
                                  std::string(10, ' ') + show);
}

TEST(progress_bar, a_one_row_terminal_gets_no_line_until_the_closing) {
    fake_display display;
    display.size = {40, 1};
    progress_bar bar(1, display.registry());
    EXPECT_EQ(bar.next(), 0u);
    EXPECT_EQ(bar.next(), std::nullopt);
    bar.close();
    EXPECT_EQ(display.take(), hide + col1 + show + hide + col1 + show + col1 +
                                  "100%|#######| 1/1 [00:00<00:00, infit/s]\n");
}

TEST(progress_bar, a_closing_at_the_nanosecond_of_the_last_update) {
    struct example {
        std::uint64_t total;
        std::string final_line;
    };
    for (const example& e : {
             example{2, "100%|#######| 2/2 [00:00<00:00, infit/s]\n"},
             example{0, "  0%|0      | 0/0 [00:00<00:00, NaNit/s]\n"},
         }) {
        fake_display display;
        progress_bar bar(e.total, display.registry());
        while (bar.next()) {
        }
        display.take();
        bar.close();
        EXPECT_EQ(display.take(), col1 + e.final_line);
    }
}

TEST(progress_bar, bars_open_at_once_are_stacked_oldest_first) {
    fake_display display;
    const std::string upper = "  0%|0            | 0/3 [00:00<?, ?it/s]";
    const std::string lower = "  0%|0            | 0/2 [00:00<?, ?it/s]";
    progress_bar first(3, display.registry());
    display.take();
    progress_bar second(2, display.registry());
    EXPECT_EQ(display.take(), hide + col1 + upper + lower + "\x1b[1A" + show);

    EXPECT_EQ(second.next(), 0u);
    EXPECT_EQ(display.take(), hide + col1 + upper + lower + "\x1b[1A" + show)
        << "either bar's step redraws both";

    // The upper bar's final line stays on its row; the other bar moves up into the next one.
    display.at_ms(10);
    first.close();
    EXPECT_EQ(display.take(), col1 + upper + "\n" + hide + col1 + lower + show);
    second.close();
    EXPECT_EQ(display.take(), col1 + " 50%|##0 | 1/2 [00:00<00:00, 100.00it/s]\n");
}

TEST(progress_bar, bars_beyond_the_rows_are_hidden) {
    fake_display display;
    display.size = {40, 2};
    progress_bar first(1, display.registry());
    progress_bar second(2, display.registry());
    progress_bar third(3, display.registry());
    display.take();
    EXPECT_FALSE(display.registry().redraw_all());
    EXPECT_EQ(display.take(), hide + col1 + "  0%|0            | 0/1 [00:00<?, ?it/s]" + "\x1b[J" +
                                  " ... (more hidden) ..." + col1 + "\x1b[2A" + show);
    for (progress_bar* bar : {&first, &second, &third}) bar->close();
}

TEST(progress_bar, display_faults_are_reported_and_the_loop_goes_on) {
    fake_display display;
    progress_bar bar(3, display.registry());
    display.take();

    // A write that fails ends the redraw; the report follows on the same stream.
    display.failing_writes = 1;
    EXPECT_EQ(bar.next(), 0u);
    EXPECT_EQ(display.take(), "Broken pipe (os error 32)\n");

    // A clock that reads before the bar's start stops the redraw after its first bytes, and the
    // steps still count. The next redraw comes when next_redraw does.
    display.now = {99, 0};
    EXPECT_EQ(bar.next(), 1u);
    EXPECT_EQ(display.take(), "");
    display.at_ms(1000);
    EXPECT_EQ(bar.next(), 2u);
    EXPECT_EQ(display.take(), hide + col1 + " 66%|####0 | 2/3 [00:01<00:00, 2.00it/s]" + show);
    display.now = {99, 0};
    const std::optional<failure> error = display.registry().redraw_all();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->cause, "second time provided was later than self");
    EXPECT_EQ(display.take(), hide + col1) << "the redraw ends where the line failed";
    bar.close();
    EXPECT_EQ(display.take(), col1 + "second time provided was later than self\n");
}

TEST(progress_bar, reads_the_clock_less_often_as_steps_get_faster) {
    // Every step takes 10 ns of fake time; the clock follows the number of steps made.
    constexpr std::int64_t step_ns = 10;
    constexpr std::uint64_t total = 20'000'000;  // 0.2 s of fake time
    fake_display display;
    std::uint64_t steps_made = 0;
    display.on_clock_reading = [&] {
        display.now = add_nanoseconds({100, 0}, steps_made * step_ns);
    };
    progress_bar bar(total, display.registry());
    std::vector<wall_time> redraws;
    wall_time due = progress_probe::next_redraw(bar);
    while (bar.next()) {
        if (progress_probe::next_redraw(bar) != due) {
            // The update read the clock at the step before this one was counted.
            const wall_time drawn = add_nanoseconds({100, 0}, steps_made * step_ns);
            EXPECT_GE(drawn, due) << "never before next_redraw";
            if (!redraws.empty()) {
                EXPECT_LE(drawn, add_nanoseconds(due, 1'000'000)) << "at most 1 ms late";
            }
            redraws.push_back(drawn);
            due = progress_probe::next_redraw(bar);
        }
        ++steps_made;
    }
    bar.close();
    EXPECT_EQ(redraws.size(), 5u) << "the first step, then one per 1/24 s";
    EXPECT_LT(display.clock_readings, 10'000) << "of " << total << " steps";
    EXPECT_GT(display.clock_readings, 500) << "still many readings per interval";
}

// Without a terminal every redraw of one bar asks for the size twice, and each query may start
// slow programs: here each query takes 25 ms, so a redraw takes 50 ms, more than the interval.
TEST(progress_bar, a_redraw_slower_than_the_interval_is_followed_by_as_long_a_stretch_of_steps) {
    fake_display display;
    std::int64_t drawing_ns = 0;
    display.on_size_query = [&] {
        display.now = add_nanoseconds(display.now, 25'000'000);
        drawing_ns += 25'000'000;
    };
    constexpr std::uint64_t total = 2000;
    progress_bar bar(total, display.registry());
    const wall_time first_step = display.now;
    EXPECT_EQ(bar.next(), 0u);
    EXPECT_EQ(progress_probe::next_redraw(bar), add_nanoseconds(first_step, 2 * 50'000'000))
        << "the redraw ended 50 ms after the step began and is followed by 50 ms of steps";

    // Steps of 1 ms each: the display takes no more than half of the time, give or take a redraw.
    drawing_ns = 0;
    std::int64_t stepping_ns = 0;
    while (bar.next()) {
        display.now = add_nanoseconds(display.now, 1'000'000);
        stepping_ns += 1'000'000;
    }
    EXPECT_EQ(stepping_ns, std::int64_t{total - 1} * 1'000'000);
    EXPECT_LE(drawing_ns, stepping_ns + 50'000'000);
    EXPECT_GE(drawing_ns, stepping_ns / 2) << "and still redraws as often as that allows";
    bar.close();
}

// The real-time clock steps by an hour, either way, while a redraw queries the terminal, as NTP
// or a resumed machine may make it. The bar's own durations come from the monotonic clock, so the
// step changes nothing of its schedule: forward, the redraws go on at their rate; back, they come
// again as soon as the real-time clock reads at or after next_redraw, at once when it is set
// right again.
TEST(progress_bar, a_step_of_the_real_time_clock_during_a_redraw_does_not_stop_the_redraws) {
    for (const std::int64_t step_s : {3600, -3600}) {
        SCOPED_TRACE(step_s);
        fake_display display;
        std::int64_t monotonic = 0;
        display.monotonic_ns = monotonic;
        int size_queries = 0;
        display.on_size_query = [&] {
            if (++size_queries == 6) display.now.seconds += step_s;
        };
        // Each step takes 1 ms on both clocks.
        const auto advance = [&] {
            display.now = add_nanoseconds(display.now, 1'000'000);
            monotonic += 1'000'000;
            display.monotonic_ns = monotonic;
        };
        constexpr std::uint64_t total = 2000;  // 2 s
        progress_bar bar(total, display.registry());
        int redraws = 0;
        wall_time due = progress_probe::next_redraw(bar);
        for (std::uint64_t step = 0; step < total; ++step) {
            if (step == total / 2 && step_s < 0) display.now.seconds -= step_s;  // set right
            ASSERT_TRUE(bar.next());
            if (progress_probe::next_redraw(bar) != due) {
                ++redraws;
                due = progress_probe::next_redraw(bar);
            }
            advance();
        }
        bar.close();
        // 24 redraws a second: 48 in all, or those of the second half when the clock stood back
        // in the first one.
        EXPECT_GE(redraws, step_s > 0 ? 45 : 22);
    }
}

}  // namespace
}  // namespace blendindex
