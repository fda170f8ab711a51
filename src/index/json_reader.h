// A small JSON reader for the files of a finished index and for the tool's sizes files: objects,
// arrays, strings and unsigned integers, which is all that they may hold (a blend's description
// holds other numbers as well, which a caller asks for). Anything else is an
// error that names the line and the offending text. The Python package's reader of meta files
// (python/blendindex/_index.py) follows the same rules and gives the same messages; a change here
// is a change there, and tests/index_header_cases.json holds both to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace blendindex {

struct json_value;
struct json_member;
using json_array = std::vector<json_value>;
// A vector of a type still incomplete here, which a std::pair with json_value inside would not
// allow every compiler to name before json_value is complete.
using json_object = std::vector<json_member>;

struct json_value final {
    // A number is an unsigned integer where it is one, and a double otherwise (only when the
    // caller allows json_numbers::any).
    std::variant<std::uint64_t, std::string, json_array, json_object, double> data;
    std::size_t line = 1;  // where the value starts, counted from 1
    std::string text;      // the value's first token as it appears, for messages

    const std::uint64_t* as_uint() const { return std::get_if<std::uint64_t>(&data); }
    const std::string* as_string() const { return std::get_if<std::string>(&data); }
    const json_array* as_array() const { return std::get_if<json_array>(&data); }
    const json_object* as_object() const { return std::get_if<json_object>(&data); }
    const double* as_double() const { return std::get_if<double>(&data); }
};

// One member of an object: its key and its value, named as std::pair's are.
struct json_member final {
    std::string first;
    json_value second;
};

// Which numbers a text may hold: the files of an index and the sizes files hold unsigned integers
// only, and the message for anything else says so; a blend's description holds weights and epoch
// counts, which are any finite JSON number.
enum class json_numbers { unsigned_only, any };

struct json_error final {
    std::size_t line;
    std::string message;  // "'-1' is not an unsigned integer", "expected ']', found 'x'"
};

// Parses one JSON value that fills the whole text apart from surrounding blanks. Two rules go
// beyond what every JSON reader does, so that no two readers of one file can see different
// things in it:
// - A key that appears twice in an object is an error. Readers that keep the first and readers
//   that keep the last (Python's json) would otherwise read different values from one file.
// - A byte order mark at the start is an error. Our writers never write one, so it means that
//   another program rewrote the file; and JSON allows a reader either to skip it or to refuse it,
//   so readers would disagree on such a file unless they all refuse it.
// With json_numbers::any, a number that is not an unsigned integer must follow JSON's grammar
// (no leading zeros, no "+", no "nan" or "inf", digits on both sides of a point) and is read as
// the nearest double; one beyond what a double holds is an error.
std::variant<json_value, json_error> parse_json(std::string_view text,
                                                json_numbers numbers = json_numbers::unsigned_only);

// Digits only: no sign, no blanks, and nothing beyond 18446744073709551615.
bool parse_uint64(std::string_view text, std::uint64_t& value);

}  // namespace blendindex
