// Forms progress lines for arbitrary states, clock readings and widths and checks their layout:
// a percentage of three characters and "%|", a gauge that takes exactly what the width leaves of
// the other parts (nothing when they do not fit, and then the line is longer than the width),
// and a right part whose numbers and clock texts read back as the values shown. Also reads clock
// texts of arbitrary seconds back, and renews rates over arbitrary updates before a line is
// formed, so that infinite, NaN and smoothed rates come up as they do in a run.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "progress/progress_line.h"

namespace {

using blendindex::wall_time;
using blendindex::fuzzing::fuzz_input;

constexpr std::int64_t nanoseconds_per_second = 1'000'000'000;
// Clock readings stay within 2^40 seconds (some 35,000 years) of the epoch either way, so that
// two of them are always less than 2^63 seconds apart, as any two real-time readings are.
constexpr std::int64_t max_clock_seconds = std::int64_t{1} << 40;

// Shows a long line by its ends only; the gauge between them is mostly one repeated character.
[[noreturn]] void fail(const char* what, std::string_view line) {
    constexpr std::size_t shown = 120;
    if (line.size() <= 2 * shown) {
        std::fprintf(stderr, "fuzz_progress_line: %s: \"%.*s\"\n", what,
                     static_cast<int>(line.size()), line.data());
    } else {
        std::fprintf(stderr, "fuzz_progress_line: %s: \"%.*s...%.*s\" (%zu characters)\n", what,
                     static_cast<int>(shown), line.data(), static_cast<int>(shown),
                     line.data() + line.size() - shown, line.size());
    }
    std::abort();
}

// The seconds that a clock text stands for: MM:SS below an hour, HH:MM:SS (two or more hour
// digits, no needless leading zero) from an hour on. nullopt for any other text.
std::optional<unsigned __int128> read_clock(std::string_view text) {
    const std::size_t last_colon = text.rfind(':');
    if (last_colon == std::string_view::npos) return std::nullopt;
    const std::size_t first_colon = text.find(':');
    const bool has_hours = first_colon != last_colon;
    const auto two_digits = [&](std::size_t at) -> std::optional<unsigned> {
        if (at + 2 > text.size() || text[at] < '0' || text[at] > '5' || text[at + 1] < '0' ||
            text[at + 1] > '9')
            return std::nullopt;
        return unsigned(text[at] - '0') * 10 + unsigned(text[at + 1] - '0');
    };
    const std::size_t minutes_at = has_hours ? first_colon + 1 : 0;
    if (last_colon != minutes_at + 2 || text.size() != last_colon + 3) return std::nullopt;
    const std::optional<unsigned> minutes = two_digits(minutes_at);
    const std::optional<unsigned> seconds = two_digits(last_colon + 1);
    if (!minutes || !seconds) return std::nullopt;
    unsigned __int128 hours = 0;
    if (has_hours) {
        const std::string_view digits = text.substr(0, first_colon);
        if (digits.size() < 2 || (digits.size() > 2 && digits[0] == '0')) return std::nullopt;
        for (const char digit : digits) {
            if (digit < '0' || digit > '9') return std::nullopt;
            hours = hours * 10 + unsigned(digit - '0');
        }
        if (hours == 0) return std::nullopt;
    }
    return hours * 3600 + *minutes * 60 + *seconds;
}

void check_clock_text(std::uint64_t seconds) {
    const std::string text = blendindex::format_clock(seconds);
    if (read_clock(text) != seconds) fail("clock text does not read back", text);
}

// A reading within the clock range, nanoseconds always 0 to 999,999,999.
wall_time clock_reading(fuzz_input& in) {
    const auto seconds =
        static_cast<std::int64_t>(in.bytes(6) % (2 * max_clock_seconds + 1)) - max_clock_seconds;
    return {seconds, static_cast<std::int64_t>(in.bytes(4) % nanoseconds_per_second)};
}

unsigned __int128 to_nanoseconds(wall_time time) {
    return static_cast<unsigned __int128>(static_cast<__int128>(time.seconds) + max_clock_seconds) *
               nanoseconds_per_second +
           static_cast<unsigned __int128>(time.nanoseconds);
}

wall_time from_nanoseconds(unsigned __int128 nanoseconds) {
    return {static_cast<std::int64_t>(nanoseconds / nanoseconds_per_second) - max_clock_seconds,
            static_cast<std::int64_t>(nanoseconds % nanoseconds_per_second)};
}

// A later reading: mostly a short step (none, under a second, minutes), sometimes a long one.
wall_time later_reading(fuzz_input& in, wall_time from) {
    const std::uint8_t kind = in.byte();
    unsigned __int128 step = 0;
    switch (kind % 4) {
        case 0:
            step = 0;
            break;
        case 1:
            step = in.bytes(4);
            break;
        case 2:
            step = in.bytes(6);
            break;
        default:
            step = static_cast<unsigned __int128>(in.bytes(6)) * 1'000'000;
            break;
    }
    const unsigned __int128 end = to_nanoseconds({max_clock_seconds, 0});
    const unsigned __int128 start = to_nanoseconds(from);
    return from_nanoseconds(step > end - start ? end : start + step);
}

std::uint64_t count_of(fuzz_input& in, std::uint64_t total) {
    switch (in.byte() % 6) {
        case 0:
            return 0;
        case 1:
            return total;
        case 2:
            return total == 0 ? 0 : in.bytes(8) % total;
        case 3:
            return total + in.byte();  // beyond the total, or wrapped past 2^64
        case 4:
            return in.byte();
        default:
            return in.bytes(8);
    }
}

double double_of(fuzz_input& in) {
    const std::uint64_t bits = in.bytes(8);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// A few updates at fuzzed steps from the bar's start, some with the clock set back, as a run
// makes them; the rate that comes out may be absent, finite, infinite or NaN.
void renew_by_updates(fuzz_input& in, blendindex::progress_state& state) {
    const int updates = in.byte() % 8;
    wall_time now = state.start_time;
    std::uint64_t counted = state.counted;
    for (int i = 0; i < updates; ++i) {
        const std::uint8_t kind = in.byte();
        now = (kind & 0x80) && now.seconds > -max_clock_seconds
                  ? wall_time{now.seconds - 1, now.nanoseconds}
                  : later_reading(in, now);
        const std::uint64_t steps = (kind & 0x40) ? in.bytes(8) : in.byte();
        blendindex::update_progress(state, now, steps);
        counted += steps;
        if (state.counted != counted || state.last_update != now) fail("update lost steps", "");
        if (i == 0 && state.rate) fail("first update gave a rate", "");
    }
}

std::optional<double> rate_of(fuzz_input& in, blendindex::progress_state& state) {
    switch (in.byte() % 6) {
        case 0:
            return std::nullopt;
        case 1:
            return double_of(in);
        case 2:
            return static_cast<double>(in.bytes(3)) / 100.0;
        case 3:
            return std::numeric_limits<double>::infinity();
        case 4:
            return std::numeric_limits<double>::quiet_NaN();
        default:
            renew_by_updates(in, state);
            return state.rate;
    }
}

std::string expected_rate_text(const std::optional<double>& rate) {
    if (!rate) return "?";
    if (std::isnan(*rate)) return "NaN";
    if (std::isinf(*rate)) return *rate > 0 ? "inf" : "-inf";
    char text[400];
    std::snprintf(text, sizeof text, "%.2f", *rate);
    return text;
}

std::string_view field(std::string_view text, std::size_t& at, char end) {
    const std::size_t stop = text.find(end, at);
    if (stop == std::string_view::npos) fail("field not ended", text);
    const std::string_view value = text.substr(at, stop - at);
    at = stop + 1;
    return value;
}

void expect(std::string_view text, std::size_t& at, std::string_view literal) {
    if (text.substr(at, literal.size()) != literal) fail("separator missing", text);
    at += literal.size();
}

// Checks the right part against the state and returns its length.
std::size_t check_right_part(std::string_view line, const blendindex::progress_state& state,
                             wall_time now) {
    const std::size_t begin = line.rfind("| ");
    if (begin == std::string_view::npos) fail("no right part", line);
    std::size_t at = begin;
    expect(line, at, "| ");
    if (field(line, at, '/') != std::to_string(state.counted)) fail("counted differs", line);
    if (field(line, at, ' ') != std::to_string(state.total)) fail("total differs", line);
    expect(line, at, "[");

    const std::optional<unsigned __int128> elapsed = read_clock(field(line, at, '<'));
    const unsigned __int128 true_elapsed =
        (to_nanoseconds(now) - to_nanoseconds(state.start_time)) / nanoseconds_per_second;
    // The elapsed time goes through a double, which may round across a whole second.
    if (!elapsed || *elapsed + 1 < true_elapsed || *elapsed > true_elapsed + 1)
        fail("elapsed time differs", line);

    const std::string_view remaining = field(line, at, ',');
    if (state.rate) {
        const double seconds = static_cast<double>(state.total - state.counted) / *state.rate;
        if (read_clock(remaining) != blendindex::saturating_to_uint64(seconds))
            fail("remaining time differs", line);
    } else if (remaining != "?") {
        fail("remaining time without a rate", line);
    }
    expect(line, at, " ");
    // The rate text itself may hold an "i" ("inf"), so it is found from the end.
    constexpr std::string_view unit = "it/s]";
    if (line.size() < at + unit.size() || line.substr(line.size() - unit.size()) != unit)
        fail("unit missing", line);
    if (line.substr(at, line.size() - unit.size() - at) != expected_rate_text(state.rate))
        fail("rate differs", line);
    return line.size() - begin;
}

void check_line(const blendindex::progress_state& state, wall_time now, std::uint16_t columns) {
    const std::string kept = "kept";
    std::string out = kept;
    const std::optional<blendindex::failure> error =
        blendindex::format_progress_line(state, now, columns, out);
    if (now < state.start_time) {
        if (!error || error->cause != "second time provided was later than self")
            fail("clock before the start formed a line", out);
        if (out != kept) fail("failed line left text behind", out);
        return;
    }
    if (error) fail("line not formed", error->cause);
    if (out.compare(0, kept.size(), kept) != 0) fail("text before the line changed", out);
    const std::string_view line = std::string_view(out).substr(kept.size());

    double fraction = static_cast<double>(state.counted) / static_cast<double>(state.total);
    if (fraction > 1.0) fraction = 1.0;
    const std::uint64_t percentage = blendindex::saturating_to_uint64(fraction * 100.0);
    char left[8];
    std::snprintf(left, sizeof left, "%3llu%%|", static_cast<unsigned long long>(percentage));
    if (percentage > 100 || line.substr(0, 5) != left) fail("left part differs", line);

    const std::size_t parts = 5 + check_right_part(line, state, now);
    const std::size_t gauge_width = columns > parts ? columns - parts : 0;
    if (line.size() != parts + gauge_width) fail("line does not take the width", line);

    // The gauge: the full cells, then, unless they fill it, one partial glyph and spaces.
    const std::uint64_t cells =
        blendindex::saturating_to_uint64(fraction * static_cast<double>(gauge_width) * 11.0);
    const std::uint64_t full = cells / 11;
    if (full > gauge_width) fail("more full cells than the gauge holds", line);
    std::string gauge(full, '#');
    if (full < gauge_width) {
        gauge += "0123456789#"[cells % 11];
        gauge.append(gauge_width - full - 1, ' ');
    }
    if (line.substr(5, gauge_width) != gauge) fail("gauge does not show the fraction", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_input in(data, size);
    check_clock_text(in.bytes(8));

    blendindex::progress_state state;
    state.total = in.byte() & 1 ? in.bytes(8) : in.byte();
    state.counted = count_of(in, state.total);
    state.start_time = clock_reading(in);
    state.rate = rate_of(in, state);
    const std::uint8_t when = in.byte();
    wall_time now = state.last_update.value_or(state.start_time);
    if (when % 8 == 0) {
        now = clock_reading(in);  // possibly before the start
    } else if (when % 8 == 1 && now.seconds > -max_clock_seconds) {
        now = from_nanoseconds(to_nanoseconds(now) - 1);  // a nanosecond too early
    } else {
        now = later_reading(in, now);
    }
    check_line(state, now, static_cast<std::uint16_t>(in.bytes(2)));
    return 0;
}
