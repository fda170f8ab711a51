/*
 * Builds the compact JSON text that describes a weighted or upsampled blend. Both JSON functions
 * join fixed keys, in a fixed order, with arrays from two local helpers, and the helper for
 * doubles sends each value through python_float_text so that the text matches Python's. Nothing is
 * shared between calls.
 */
#include "lib/blend_description.h"

#include <charconv>

namespace blendindex {
namespace {

// The comma goes before each value but the first, so no values give "[]".
std::string uint_array(std::span<const std::uint64_t> values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        text += (i ? "," : "") + std::to_string(values[i]);
    }
    return text + "]";
}

std::string float_array(std::span<const double> values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        text += (i ? "," : "") + python_float_text(values[i]);
    }
    return text + "]";
}

}  // namespace

std::string python_float_text(double value) {
    // The shortest round-trip digits in exponent form, "-1.2345e+02", are taken apart into the
    // sign, the digits without the point and the exponent, and laid out again.
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    // A finite value has an exponent in this form, so e is found; "inf" and "nan" have none.
    const std::size_t e = text.find('e');
    const bool negative = text.front() == '-';
    std::string digits;
    for (const char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    const std::string_view exponent_text = text.substr(e + 1);
    // from_chars takes a minus sign but no plus sign, so a plus is stepped over.
    std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                    exponent_text.data() + exponent_text.size(), exponent);

    std::string out = negative ? "-" : "";
    if (exponent < -4 || exponent >= 16) {
        // to_chars already writes at least two exponent digits, as Python does.
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        return out + std::string(text.substr(e));
    }
    // 0.00015 arrives as "1.5e-04": digits "15" and exponent -4 give "0.", three zeros and "15".
    if (exponent < 0) {
        return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    // 100 has the digit "1" and whole 3, so two zeros and ".0" follow; 1234.5 has five digits and
    // whole 4, so the point falls inside them.
    if (digits.size() <= whole) {
        return out + digits + std::string(whole - digits.size(), '0') + ".0";
    }
    return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

std::string weighted_blend_json(std::span<const std::uint64_t> sizes,
                                std::span<const double> weights, std::uint64_t samples,
                                std::span<const std::uint64_t> counts) {
    return "{\"sizes\":" + uint_array(sizes) + ",\"weights\":" + float_array(weights) +
           ",\"samples\":" + std::to_string(samples) + ",\"counts\":" + uint_array(counts) + "}";
}

std::string upsampled_blend_json(std::span<const std::uint64_t> sizes,
                                 std::span<const double> epochs,
                                 std::span<const std::uint64_t> counts) {
    return "{\"sizes\":" + uint_array(sizes) + ",\"epochs\":" + float_array(epochs) +
           ",\"counts\":" + uint_array(counts) + "}";
}

}  // namespace blendindex
