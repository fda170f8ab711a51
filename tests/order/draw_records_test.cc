#include "order/draw_records.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "order/selection.h"
#include "support/progress_probe.h"
#include "support/fake_display.h"

namespace blendindex {
namespace {

// An index file that takes byte_limit bytes and then fails with ENOSPC, noting the size of every
// write and a hash of the bytes that reached it.
std::uint64_t bytes_left = 0;
std::vector<std::size_t> write_sizes;
std::uint64_t bytes_hash = 0;
ssize_t limited_write(int, const void* data, std::size_t size) {
    write_sizes.push_back(size);
    if (bytes_left < size) {
        errno = ENOSPC;
        return -1;
    }
    bytes_left -= size;
    for (std::size_t i = 0; i < size; ++i) {
        bytes_hash = (bytes_hash ^ static_cast<const unsigned char*>(data)[i]) * 1099511628211u;
    }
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
    std::vector<std::size_t> write_sizes;
    std::uint64_t bytes_hash;

    friend bool operator==(const loop_outcome&, const loop_outcome&) = default;
};

// Runs total draws through the display with batched_loop, or with one next() and one appended
// record per step as the loop's contract reads, into an index file of byte_limit bytes.
template <typename Selection>
loop_outcome run_loop(std::uint64_t total, std::uint64_t byte_limit, bool batched_loop) {
    const std::vector<std::uint64_t> sizes{total - total / 3, total / 3};
    Selection selection(sizes);
    testing::fake_display display;
    display.size = {60, 5};
    std::vector<std::uint64_t> readings;
    const progress_bar* traced = nullptr;
    // The clock advances a microsecond per reading and notes the step at each reading.
    display.on_clock_reading = [&] {
        if (traced != nullptr) readings.push_back(progress_probe::position(*traced));
        display.now = add_nanoseconds(display.now, 1000);
    };
    bytes_left = byte_limit;
    write_sizes.clear();
    bytes_hash = 14695981039346656037u;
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
        !status.ok(), progress_probe::position(bar), progress_probe::pending(bar), progress_probe::steps_until_check(bar), {}, {}, {}, {}};
    bar.close();
    if (status.ok()) status = index.close();
    outcome.readings = std::move(readings);
    outcome.written = std::move(display.written);
    outcome.write_sizes = write_sizes;
    outcome.bytes_hash = bytes_hash;
    return outcome;
}

// Taking the steps between clock readings at once, and the records a buffer's worth at a time,
// must not move a single reading, count or byte of the display, nor a write of the index file,
// neither when the loop completes nor when a write ends it halfway through a run of steps. The
// calendar hands out its records in pieces; the scan one at a time.
template <typename Selection>
class draw_records_with : public ::testing::Test {};
using strategies = ::testing::Types<plain_scan_selection, calendar_selection>;
TYPED_TEST_SUITE(draw_records_with, strategies);

TYPED_TEST(draw_records_with, the_same_readings_and_writes_as_a_loop_of_single_steps) {
    // Not a whole number of buffers, so that the last write is a short one.
    constexpr std::uint64_t total = 400'007;
    constexpr std::uint64_t whole = total * 16;
    // Every buffer but the last goes out in the loop, at the step after the one that filled it.
    constexpr std::uint64_t written_in_loop = (total - 1) / 512 * 8192;
    for (const std::uint64_t byte_limit :
         {whole, std::uint64_t{0}, std::uint64_t{8191}, std::uint64_t{8192}, whole / 2 + 8192,
          written_in_loop - 1, written_in_loop, whole - 1}) {
        const loop_outcome batched = run_loop<TypeParam>(total, byte_limit, true);
        const loop_outcome single = run_loop<TypeParam>(total, byte_limit, false);
        EXPECT_EQ(batched, single) << "index file of " << byte_limit << " bytes";
        EXPECT_EQ(batched.failed, byte_limit < written_in_loop);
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
