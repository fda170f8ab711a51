// A bar whose steps go to a function: how often it is told, what it is told, and how it stops
// the loop.
#include "progress/callback_progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "progress/progress_bar.h"

namespace blendindex {
namespace {

struct report final {
    std::uint64_t done;
    std::uint64_t total;
    std::int64_t at_ns;
};

TEST(callback_progress, reports_at_most_once_per_interval_and_once_at_the_end) {
    // Every reading of the monotonic clock moves it on by 1 ms.
    std::int64_t clock_ns = 0;
    std::vector<report> reports;
    callback_progress sink(
        [&](std::uint64_t done, std::uint64_t total) {
            reports.push_back({done, total, clock_ns});
            return true;
        },
        [&] { return clock_ns += 1'000'000; });
    constexpr std::uint64_t total = 5'000;
    progress_bar bar(total, sink);
    std::uint64_t steps = 0;
    while (bar.next()) ++steps;
    bar.close();
    EXPECT_EQ(steps, total);

    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.front().done, 0u);
    EXPECT_EQ(reports.back().done, total);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].total, total);
        if (i == 0) continue;
        EXPECT_GE(reports[i].done, reports[i - 1].done) << "done never decreases";
        if (i + 1 < reports.size()) {
            EXPECT_GE(reports[i].at_ns - reports[i - 1].at_ns, redraw_interval_ns)
                << "report " << i << " comes within the interval";
        }
    }
}

TEST(callback_progress, a_false_answer_stops_the_loop_at_once) {
    int reports = 0;
    callback_progress sink([&](std::uint64_t, std::uint64_t) { return ++reports < 2; });
    progress_bar bar(1'000'000'000, sink);
    std::uint64_t steps = 0;
    // The first report comes at the first step; the second stops the bar.
    while (bar.next()) ++steps;
    EXPECT_TRUE(bar.stopped());
    EXPECT_LT(steps, 1'000'000'000u);
    bar.close();
    EXPECT_EQ(reports, 2) << "a report that said stop is the last";
}

TEST(callback_progress, a_raised_flag_stops_the_loop_at_the_next_reading) {
    int flag = 0;
    callback_progress sink(callback_progress::report_function{});
    progress_bar bar(1'000'000, sink, &flag);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(bar.next());
    __atomic_store_n(&flag, 1, __ATOMIC_RELAXED);
    std::uint64_t steps = 10;
    while (bar.next()) ++steps;
    EXPECT_TRUE(bar.stopped());
    EXPECT_LT(steps, 1'000'000u);
    bar.close();
}

}  // namespace
}  // namespace blendindex
