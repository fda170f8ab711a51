/*
 * Turns a bar's state, a clock reading and a width into the text of its progress line.
 * update_progress folds new steps and the latest interval's rate into the state, which
 * format_progress_line then only reads. The line is composed out of order: the counts on the right
 * and the percentage on the left come first, because the gauge between them gets the columns they
 * leave.
 */
#include "progress/progress_line.h"

#include <charconv>
#include <cmath>

namespace blendindex {
namespace {

constexpr std::int64_t nanoseconds_per_second = 1'000'000'000;

// Glyph k fills a cell k elevenths; the last one is a full cell.
constexpr std::string_view bar_glyphs = "0123456789#";

void append_decimal(std::string& out, std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its
    // error code needs no check.
    char digits[20];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

// Two digits after the point, correctly rounded, never in exponent form.
void append_rate(std::string& out, const std::optional<double>& rate) {
    if (!rate) {
        out += '?';
        return;
    }
    if (std::isnan(*rate)) {
        out += "NaN";
        return;
    }
    // Room for the 309 integer digits of the largest double, the point and two decimals.
    char digits[320];
    const auto result =
        std::to_chars(digits, digits + sizeof digits, *rate, std::chars_format::fixed, 2);
    out.append(digits, result.ptr);
}

void append_two_digits_at_least(std::string& out, std::uint64_t value) {
    if (value < 10) out += '0';
    append_decimal(out, value);
}

}  // namespace

std::optional<double> seconds_between(wall_time earlier, wall_time later) noexcept {
    if (later < earlier) return std::nullopt;
    std::int64_t seconds = later.seconds - earlier.seconds;
    std::int64_t nanoseconds = later.nanoseconds - earlier.nanoseconds;
    // Borrow a second: from 1.9 s to 3.1 s the differences are 2 s and -800,000,000 ns, which
    // become 1 s and 200,000,000 ns.
    if (nanoseconds < 0) {
        nanoseconds += nanoseconds_per_second;
        --seconds;
    }
    return static_cast<double>(nanoseconds) / 1e9 + static_cast<double>(seconds);
}

wall_time add_nanoseconds(wall_time time, std::int64_t nanoseconds) noexcept {
    // Whole seconds carry over: 980,000,000 + 41,666,667 ns add one second and leave 21,666,667.
    std::int64_t total = time.nanoseconds + nanoseconds;
    time.seconds += total / nanoseconds_per_second;
    time.nanoseconds = total % nanoseconds_per_second;
    return time;
}

std::string format_clock(std::uint64_t seconds) {
    std::string text;
    if (seconds >= 3600) {
        append_two_digits_at_least(text, seconds / 3600);
        text += ':';
    }
    append_two_digits_at_least(text, seconds / 60 % 60);
    text += ':';
    append_two_digits_at_least(text, seconds % 60);
    return text;
}

void update_progress(progress_state& state, wall_time now, std::uint64_t steps) noexcept {
    if (state.last_update) {
        // When the clock went back only the rate is skipped: the steps still count, and the next
        // interval starts from the earlier reading.
        if (const std::optional<double> seconds = seconds_between(*state.last_update, now)) {
            // 0 seconds give an infinite rate with steps and NaN without; both are shown as such.
            const double interval_rate = static_cast<double>(steps) / *seconds;
            // A rate of 100 followed by an interval at 200 gives 0.3 * 200 + 0.7 * 100 = 130.
            state.rate = state.rate
                             ? rate_smoothing * interval_rate + (1.0 - rate_smoothing) * *state.rate
                             : interval_rate;
        }
    }
    state.last_update = now;
    state.counted += steps;
}

failure clock_before_start() {
    return failure{failure_kind::internal_error, std::string_view(),
                   "second time provided was later than self"};
}

std::optional<failure> format_progress_line(const progress_state& state, wall_time now,
                                            std::uint64_t columns, std::string& out) {
    const std::optional<double> elapsed = seconds_between(state.start_time, now);
    if (!elapsed) return clock_before_start();

    double fraction = static_cast<double>(state.counted) / static_cast<double>(state.total);
    if (fraction > 1.0) fraction = 1.0;  // NaN for a total of 0 stays NaN

    std::string right = "| ";
    append_decimal(right, state.counted);
    right += '/';
    append_decimal(right, state.total);
    right += " [";
    right += format_clock(saturating_to_uint64(*elapsed));
    right += '<';
    if (state.rate) {
        // 300 steps left at 100 a second print 00:03; an infinite rate leaves 0 seconds.
        const double remaining = static_cast<double>(state.total - state.counted) / *state.rate;
        right += format_clock(saturating_to_uint64(remaining));
    } else {
        right += '?';
    }
    right += ", ";
    append_rate(right, state.rate);
    right += "it/s]";

    char left[24];
    const std::uint64_t percentage = saturating_to_uint64(fraction * 100.0);
    char* left_end = std::to_chars(left, left + sizeof left - 2, percentage).ptr;
    std::size_t left_size = static_cast<std::size_t>(left_end - left);
    // The digits already sit at the start of left, so the padding is only counted here and written
    // later: 7 becomes two blanks and "7%|".
    const std::size_t left_padding = left_size < 3 ? 3 - left_size : 0;
    *left_end++ = '%';
    *left_end++ = '|';
    left_size += 2;

    const std::uint64_t taken = left_padding + left_size + right.size();
    const std::uint64_t gauge_width = columns > taken ? columns - taken : 0;
    // Counted in elevenths of a cell: 10 columns at a fraction of 0.25 give 27, so two full cells,
    // glyph 5 and seven blanks.
    const std::uint64_t cells =
        saturating_to_uint64(fraction * static_cast<double>(gauge_width) * 11.0);
    const std::uint64_t full_cells = cells / 11;

    out.append(left_padding, ' ');
    out.append(left, left_size);
    out.append(full_cells, '#');
    // A full gauge has no partly filled cell, nor has one of no width; the test also keeps the
    // subtraction below from wrapping round.
    if (full_cells < gauge_width) {
        out += bar_glyphs[cells % 11];
        out.append(gauge_width - full_cells - 1, ' ');
    }
    out += right;
    return std::nullopt;
}

}  // namespace blendindex
