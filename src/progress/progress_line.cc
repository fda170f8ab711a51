#include "progress/progress_line.h"

#include <charconv>
#include <cmath>

#include "progress/clock_text.h"
#include "progress/saturating_cast.h"

namespace blendindex {
namespace {

// Glyph k fills a cell k elevenths; the last one is a full cell.
constexpr std::string_view bar_glyphs = "0123456789#";

void append_decimal(std::string& out, std::uint64_t value) {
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

}  // namespace

std::optional<progress_error> format_progress_line(const progress_state& state, wall_time now,
                                                   const terminal_size_source& terminal,
                                                   std::string& out) {
    const std::uint64_t columns = terminal().columns;
    const std::optional<double> elapsed = seconds_between(state.start_time, now);
    if (!elapsed) return progress_error::clock_before_start();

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
    const std::size_t left_padding = left_size < 3 ? 3 - left_size : 0;
    *left_end++ = '%';
    *left_end++ = '|';
    left_size += 2;

    const std::uint64_t taken = left_padding + left_size + right.size();
    const std::uint64_t gauge_width = columns > taken ? columns - taken : 0;
    const std::uint64_t cells =
        saturating_to_uint64(fraction * static_cast<double>(gauge_width) * 11.0);
    const std::uint64_t full_cells = cells / 11;

    out.append(left_padding, ' ');
    out.append(left, left_size);
    out.append(full_cells, '#');
    if (full_cells < gauge_width) {
        out += bar_glyphs[cells % 11];
        out.append(gauge_width - full_cells - 1, ' ');
    }
    out += right;
    return std::nullopt;
}

}  // namespace blendindex
