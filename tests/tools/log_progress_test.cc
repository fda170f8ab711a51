/*
 * Checks what progress output says and when it appears: first the formatting functions alone, then
 * the log, the bar and a whole pass writing to a stream in memory. The fixture owns that stream
 * and the time now_, which the log, the bar and the logging pass read through a lambda, so time
 * moves only where a test adds to it. The stream keeps everything written since SetUp, so later
 * expectations repeat the earlier lines.
 */
#include "log_progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pass_progress.h"

namespace blendindex::tool {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(log_progress, formats_the_share_the_counts_and_the_time) {
    const struct {
        std::uint64_t done, total;
        nanoseconds elapsed;
        std::string line;
    } cases[] = {
        {453, 1000, milliseconds(2600), "45% 453/1000 records, 2.6 s"},
        {0, 1000, nanoseconds(0), "0% 0/1000 records, 0.0 s"},
        // Rounded down, never up to a share or a tenth not yet reached.
        {999, 1000, nanoseconds(2'699'999'999), "99% 999/1000 records, 2.6 s"},
        {1000, 1000, seconds(61), "100% 1000/1000 records, 61.0 s"},
        {0, 0, nanoseconds(0), "100% 0/0 records, 0.0 s"},
        // done * 100 does not fit in 64 bits.
        {18446744073709551614u, 18446744073709551615u, seconds(5),
         "99% 18446744073709551614/18446744073709551615 records, 5.0 s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_log_line(c.done, c.total, c.elapsed), c.line);
    }
    // Tenths are cut here too: 5,750 ms gives 5.7, where rounding to nearest would give 5.8.
    EXPECT_EQ(format_final_log_line(1000, milliseconds(5750)), "100% 1000/1000 records in 5.7 s");
}

// What a log_progress prints, under a clock that the test moves.
class log_progress_lines : public ::testing::Test {
  protected:
    void SetUp() override { out_ = open_memstream(&buffer_, &size_); }
    void TearDown() override {
        // Closing comes first because it may still flush into the buffer and move it; after that
        // the buffer is the caller's to free.
        std::fclose(out_);
        std::free(buffer_);
    }
    std::string printed() {
        // buffer_ and size_ are only brought up to date by a flush or a close.
        std::fflush(out_);
        return std::string(buffer_, size_);
    }

    // Not zero, so that a time measured from the clock's origin instead of the log's start would
    // show, as 1005.0 s for 5.0 s.
    nanoseconds now_{seconds(1000)};
    std::FILE* out_ = nullptr;
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
};

TEST_F(log_progress_lines, prints_a_line_per_interval_and_a_final_one) {
    log_progress log(out_, seconds(5), [this] { return now_; });
    EXPECT_EQ(log_progress::callback(&log, 0, 100), 0);
    now_ += milliseconds(4999);
    log.update(10, 100);
    EXPECT_EQ(printed(), "");
    // Exactly 5 s after the start: the interval's end counts as reached.
    now_ += milliseconds(1);
    log.update(20, 100);
    EXPECT_EQ(printed(), "blendindex: 20% 20/100 records, 5.0 s\n");
    // A callback that comes late prints once, and the next line keeps to the 5-second grid.
    now_ += milliseconds(12'000);
    log.update(70, 100);
    now_ += milliseconds(2'900);
    log.update(80, 100);
    // The clock is now at 20.0 s, a mark of the grid, so a line is due 3 s after the one at 17.0
    // s; counting from that line would give 22.0 s.
    now_ += milliseconds(100);
    log.update(90, 100);
    log.finish(100);
    EXPECT_EQ(printed(),
              "blendindex: 20% 20/100 records, 5.0 s\n"
              "blendindex: 70% 70/100 records, 17.0 s\n"
              "blendindex: 90% 90/100 records, 20.0 s\n"
              "blendindex: 100% 100/100 records in 20.0 s\n");
}

TEST_F(log_progress_lines, the_bar_names_the_tool_in_every_drawing_and_ends_its_line) {
    bar_progress bar(out_, [this] { return now_; });
    // With nothing drawn there is no line to end, so no newline comes out.
    bar.end_line();
    EXPECT_EQ(printed(), "");
    bar.update(5, 1000);
    now_ += milliseconds(2600);
    bar.update(453, 1000);
    bar.end_line();
    bar.end_line();
    EXPECT_EQ(printed(),
              "\rblendindex: 0% 5/1000 records, 0.0 s"
              "\rblendindex: 45% 453/1000 records, 2.6 s\n");
    bar.finish(1000);
    // The search starts before the final newline and finds the one ahead of it, which leaves just
    // the last line.
    EXPECT_EQ(printed().substr(printed().rfind('\n', printed().size() - 2) + 1),
              "\rblendindex: 100% 1000/1000 records in 2.6 s\n");
}

TEST_F(log_progress_lines, a_pass_over_an_index_logs_its_prefix_and_pass) {
    {
        // The inner block destroys the pass before the output is read, so anything its destructor
        // printed would count.
        pass_progress pass(progress_choice::log, "out/x: checking", 100, out_, 1,
                           [this] { return now_; });
        now_ += seconds(5);
        pass.update(40);
        pass.finish();
    }
    EXPECT_EQ(printed(), "blendindex: out/x: checking 40% 40/100 records, 5.0 s\n");
    {
        pass_progress none(progress_choice::none, "out/x: checking", 100, out_, 1);
        none.update(50);
    }
    EXPECT_EQ(printed(), "blendindex: out/x: checking 40% 40/100 records, 5.0 s\n");
}

}  // namespace
}  // namespace blendindex::tool
