/*
 * Splits whole seconds into hours, minutes and seconds by division and remainder, and pads each
 * field on its own.
 */
#include "progress/clock_text.h"

#include <charconv>

namespace blendindex {
namespace {

void append_two_digits_at_least(std::string& out, std::uint64_t value) {
    if (value < 10) out += '0';
    // Twenty digits hold the largest 64-bit value, so the conversion cannot run out of room.
    char digits[20];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

}  // namespace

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

}  // namespace blendindex
