/*
 * Turns a blend into the compact JSON text kept beside an index, and reads such text back.
 * plan_blend gets the records per dataset from the counting functions and renders inputs and
 * counts together with one of the two writers. read_blend_description goes the other way, and
 * as_blend hands its result over in the form plan_blend takes, so that a stored description can be
 * computed again and compared. Doubles are written by python_float_text with digits that read back
 * as the same value, which that comparison depends on.
 */
#include "index/blend_description.h"

#include <charconv>

#include "index/json_reader.h"
#include "index/json_writer.h"

namespace blendindex {
namespace {

// The comma goes before each element but the first, so an empty span gives "[]" and the values 1
// and 2.5 give "[1.0,2.5]".
std::string float_array(std::span<const double> values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        text += (i ? "," : "") + python_float_text(values[i]);
    }
    return text + "]";
}

// A linear scan in which the first match wins. The pointer refers into object and is valid only as
// long as it is.
const json_value* member(const json_object& object, std::string_view key) {
    for (const auto& [name, value] : object) {
        if (name == key) return &value;
    }
    return nullptr;
}

std::string quoted_key(std::string_view key) { return "\"" + std::string(key) + "\""; }

// What is wrong with a description, as its reader says it: a file that breaks its rules.
failure wrong(std::string what) {
    return failure{failure_kind::bad_index, std::string_view(), std::move(what)};
}

// out is cleared only once the member is known to be an array, and a bad element leaves the ones
// before it in place, so out is meaningful only on success.
std::optional<failure> read_uints(const json_object& object, std::string_view key,
                                  std::vector<std::uint64_t>& out) {
    const json_value* value = member(object, key);
    if (value == nullptr) return wrong(quoted_key(key) + " is missing");
    const json_array* items = value->as_array();
    if (items == nullptr) return wrong(quoted_key(key) + " is not an array");
    out.clear();
    for (const json_value& item : *items) {
        const std::uint64_t* number = item.as_uint();
        if (number == nullptr) {
            return wrong(quoted_key(key) + ": '" + item.text + "' is not an unsigned integer");
        }
        out.push_back(*number);
    }
    return std::nullopt;
}

// Takes the value and not the object, because the caller has already looked the member up to tell
// which kind of blend it reads.
std::optional<failure> read_doubles(const json_value& value, std::string_view key,
                                    std::vector<double>& out) {
    const json_array* items = value.as_array();
    if (items == nullptr) return wrong(quoted_key(key) + " is not an array");
    out.clear();
    for (const json_value& item : *items) {
        if (const double* real = item.as_double()) {
            out.push_back(*real);
        } else if (const std::uint64_t* whole = item.as_uint()) {
            // "1" and "1.0" are the same weight; the nearest double, as any JSON reader gives.
            out.push_back(static_cast<double>(*whole));
        } else {
            return wrong(quoted_key(key) + ": '" + item.text + "' is not a number");
        }
    }
    return std::nullopt;
}

}  // namespace

// Sets only the members that belong to the kind; the others keep the defaults of blend_spec. The
// description must outlive the result, and its vectors must not change meanwhile.
blend_spec blend_description::as_blend() const {
    blend_spec blend;
    blend.of = of;
    if (of == blend_spec::kind::weighted) {
        blend.weights = weights;
        blend.samples = samples;
    } else {
        blend.epochs = epochs;
    }
    return blend;
}

// Fills out step by step, so a failure can leave it partly written. The members of the kind not
// found are not touched, so pass a freshly made description.
std::optional<failure> read_blend_description(std::string_view text, blend_description& out) {
    // Weights and epochs may have fractions, so any number is let through here; as_uint still
    // holds sizes, counts and samples to unsigned integers.
    auto parsed = parse_json(text, json_numbers::any);
    if (const json_error* error = std::get_if<json_error>(&parsed)) {
        return wrong("line " + std::to_string(error->line) + ": " + error->message);
    }
    const json_object* object = std::get<json_value>(parsed).as_object();
    if (object == nullptr) return wrong("not a JSON object");
    if (auto error = read_uints(*object, "sizes", out.sizes)) return error;
    if (auto error = read_uints(*object, "counts", out.counts)) return error;
    const json_value* weights = member(*object, "weights");
    const json_value* epochs = member(*object, "epochs");
    // The two null tests are equal when both members are missing and also when both are present.
    // Past this line exactly one is there, so weights can be dereferenced once epochs is known to
    // be null.
    if ((weights == nullptr) == (epochs == nullptr)) {
        return wrong("it needs either \"weights\" or \"epochs\"");
    }
    if (epochs != nullptr) {
        out.of = blend_spec::kind::epochs;
        return read_doubles(*epochs, "epochs", out.epochs);
    }
    out.of = blend_spec::kind::weighted;
    if (auto error = read_doubles(*weights, "weights", out.weights)) return error;
    const json_value* samples = member(*object, "samples");
    if (samples == nullptr) return wrong("\"samples\" is missing");
    if (samples->as_uint() == nullptr) return wrong("\"samples\" is not an unsigned integer");
    out.samples = *samples->as_uint();
    return std::nullopt;
}

std::string python_float_text(double value) {
    // The shortest round-trip digits in exponent form, "-1.2345e+02", are taken apart into the
    // sign, the digits without the point and the exponent, and laid out again.
    char buffer[64];
    // The longest shortest-form double takes 24 characters (sign, 17 digits, point, "e", sign,
    // three exponent digits), so the buffer cannot run out and the error code needs no check.
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    // Infinity and NaN are written without an "e", which is why value has to be finite.
    const std::size_t e = text.find('e');
    const bool negative = text.front() == '-';
    std::string digits;
    // For "-1.2345e+02" e is 7, so six characters are taken from position 1 and digits becomes
    // "12345".
    for (const char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    const std::string_view exponent_text = text.substr(e + 1);
    // from_chars accepts a minus sign but not a plus; without the skip "+02" would fail to parse
    // and exponent would stay 0.
    std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                    exponent_text.data() + exponent_text.size(), exponent);

    std::string out = negative ? "-" : "";
    if (exponent < -4 || exponent >= 16) {
        // to_chars already writes at least two exponent digits, as Python does.
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        return out + std::string(text.substr(e));
    }
    // 0.0025 arrives as digits "25" and exponent -3, which puts two zeros after the point.
    if (exponent < 0) {
        return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    // The exponent is now 0 to 15, and whole is the number of digits before the point.
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    // 150 is "15" with whole 3, so one zero is added to give "150.0"; zero itself comes out as
    // "0.0". With "12345" and whole 3 the digits are split below into "123.45".
    if (digits.size() <= whole) {
        return out + digits + std::string(whole - digits.size(), '0') + ".0";
    }
    return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

std::string weighted_blend_json(std::span<const std::uint64_t> sizes,
                                std::span<const double> weights, std::uint64_t samples,
                                std::span<const std::uint64_t> counts) {
    return "{\"sizes\":" + json_uint_array_text(sizes) + ",\"weights\":" + float_array(weights) +
           ",\"samples\":" + std::to_string(samples) +
           ",\"counts\":" + json_uint_array_text(counts) + "}";
}

std::string upsampled_blend_json(std::span<const std::uint64_t> sizes,
                                 std::span<const double> epochs,
                                 std::span<const std::uint64_t> counts) {
    return "{\"sizes\":" + json_uint_array_text(sizes) + ",\"epochs\":" + float_array(epochs) +
           ",\"counts\":" + json_uint_array_text(counts) + "}";
}

std::optional<failure> plan_blend(std::span<const std::uint64_t> sizes, const blend_spec& blend,
                                  std::vector<std::uint64_t>& counts, std::string& description) {
    // Cleared before anything can fail, so a plain blend or a failure never leaves an earlier
    // description behind.
    description.clear();
    switch (blend.of) {
        case blend_spec::kind::plain:
            counts.assign(sizes.begin(), sizes.end());
            return std::nullopt;
        case blend_spec::kind::weighted:
            if (auto error = weighted_counts(sizes, blend.weights, blend.samples, counts)) {
                return error;
            }
            description = weighted_blend_json(sizes, blend.weights, blend.samples, counts);
            return std::nullopt;
        case blend_spec::kind::epochs:
            if (auto error = epoch_counts(sizes, blend.epochs, counts)) return error;
            description = upsampled_blend_json(sizes, blend.epochs, counts);
            return std::nullopt;
    }
    return failure{failure_kind::invalid_argument, std::string_view(), "unknown kind of blend"};
}

}  // namespace blendindex
