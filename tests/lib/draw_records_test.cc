#include "lib/draw_records.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "lib/selection.h"
#include "support/fake_display.h"

namespace blendindex {
namespace {

// An index file that takes byte_limit bytes and then fails with ENOSPC.
std::uint64_t bytes_left = 0;
ssize_t limited_write(int, const void*, std::size_t size) {
    if (bytes_left < size) {
        errno = ENOSPC;
        return -1;
    }
    bytes_left -= size;
    return static_cast<ssize_t>(size);
}
int no_close(int) { return 0; }
constexpr file_ops limited_file{.write = limited_write, .close = no_close};

struct loop_outcome final {
    bool failed;
    std::uint64_t position;
    std::uint64_t pending;
    std::uint64_t steps_until_check;
    std::vector<std::uint64_t> readings;
    std::string written;

    friend bool operator==(const loop_outcome&, const loop_outcome&) = default;
};

// Runs total draws through the display with batched_loop, or with one next() per step as
// the loop's contract reads, into an index file of byte_limit bytes.
loop_outcome run_loop(std::uint64_t total, std::uint64_t byte_limit, bool batched_loop) {
    const std::vector<std::uint64_t> sizes{total - total / 3, total / 3};
    plain_scan_selection selection(sizes);
    testing::fake_display display;
    display.size = {60, 5};
    std::vector<std::uint64_t> readings;
    const progress_bar* traced = nullptr;
    // The clock advances a microsecond per reading and notes the step at each reading.
    display.on_clock_reading = [&] {
        if (traced != nullptr) readings.push_back(traced->position());
        display.now = add_nanoseconds(display.now, 1000);
    };
    bytes_left = byte_limit;
    buffered_writer index(3, limited_file);
    progress_bar bar(total, display.registry());
    traced = &bar;
    io_status status = io_status::success();
    if (batched_loop) {
        status = draw_records(selection, bar, index);
    } else {
        while (bar.next()) {
            status = append_record(index, selection.draw());
            if (!status.ok()) break;
        }
    }
    loop_outcome outcome{
        !status.ok(), bar.position(), bar.pending(), bar.steps_until_check(), {}, {}};
    bar.close();
    outcome.readings = std::move(readings);
    outcome.written = std::move(display.written);
    return outcome;
}

// Taking the steps between clock readings at once must not move a single reading, count or
// byte of the display, neither when the loop completes nor when a write ends it halfway through
// a run of steps.
TEST(draw_records, reads_the_clock_at_the_same_steps_as_a_loop_of_single_steps) {
    constexpr std::uint64_t total = 400'000;
    constexpr std::uint64_t whole = total * 16;
    for (const std::uint64_t byte_limit :
         {whole, std::uint64_t{0}, std::uint64_t{8192}, whole / 2 + 8192, whole - 8192}) {
        const loop_outcome batched = run_loop(total, byte_limit, true);
        const loop_outcome single = run_loop(total, byte_limit, false);
        EXPECT_EQ(batched, single) << "index file of " << byte_limit << " bytes";
        EXPECT_EQ(batched.failed, byte_limit < whole);
        // The runs grew long, so a failure halfway fell inside one.
        EXPECT_LT(batched.readings.size(), total / 100);
    }
}

// An index file on a disk that slows down: the first writes are instant, the later ones take a
// quarter of a second of the display's clock each.
testing::fake_display* slow_disk_clock = nullptr;
int instant_writes = 0;
ssize_t slowing_write(int, const void*, std::size_t size) {
    if (instant_writes > 0) {
        --instant_writes;
    } else {
        slow_disk_clock->now = add_nanoseconds(slow_disk_clock->now, 250'000'000);
    }
    return static_cast<ssize_t>(size);
}
constexpr file_ops slowing_file{.write = slowing_write, .close = no_close};

// Each slow write makes a redraw due, which comes at the very next step: the line shows the
// records up to and including the one whose append wrote the buffer out (512 records a buffer).
TEST(draw_records, a_redraw_due_during_a_slow_write_comes_at_the_next_step) {
    constexpr std::uint64_t total = 8 * 512 + 100;
    const std::vector<std::uint64_t> sizes{total - total / 3, total / 3};
    plain_scan_selection selection(sizes);
    testing::fake_display display;
    slow_disk_clock = &display;
    instant_writes = 4;
    buffered_writer index(3, slowing_file);
    progress_bar bar(total, display.registry());
    ASSERT_TRUE(draw_records(selection, bar, index).ok());
    bar.close();

    std::string counts;
    const std::regex count(R"(\| (\d+)/)");
    for (auto it = std::sregex_iterator(display.written.begin(), display.written.end(), count);
         it != std::sregex_iterator(); ++it) {
        counts += (*it)[1].str() + " ";
    }
    EXPECT_EQ(counts, "0 0 2561 3073 3585 4097 4196 ")
        << "opening, first step, a redraw after each slow write, final line";
}

}  // namespace
}  // namespace blendindex
