#include "index/json_reader.h"

#include <charconv>
#include <unordered_set>

namespace blendindex {
namespace {

// The longest piece of text quoted in a message; a damaged file can hold megabytes on one line.
constexpr std::size_t quoted_text_limit = 40;

// Text of a file as a message may quote it: a byte that a terminal could act on (a control byte,
// and any byte beyond ASCII, since UTF-8 encodes the C1 controls) becomes \xHH, so that a file
// can neither move the cursor nor cut the message short with a zero byte.
std::string escaped(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f) {
            out.push_back(c);
        } else {
            out += "\\x";
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 15]);
        }
    }
    return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_delimiter(char c) { return is_blank(c) || c == ',' || c == ']' || c == '}' || c == ':'; }

class json_parser final {
  public:
    json_parser(std::string_view text, json_numbers numbers) : text_(text), numbers_(numbers) {}

    std::variant<json_value, json_error> parse_document() {
        json_value value;
        if (text_.starts_with("\xEF\xBB\xBF")) {
            fail("the text starts with a byte order mark");
            return *error_;
        }
        if (!parse_value(value, 0)) return *error_;
        skip_blanks();
        if (pos_ != text_.size()) {
            fail("unexpected '" + escaped(token()) + "' after the value");
            return *error_;
        }
        return value;
    }

  private:
    // More arrays and objects inside each other than this is no index file; the limit keeps the
    // recursion bounded. depth counts the containers around a value.
    static constexpr int max_depth = 64;

    bool parse_value(json_value& value, int depth) {
        skip_blanks();
        value.line = line_;
        if (pos_ == text_.size()) return fail("unexpected end of the text");
        if (depth >= max_depth && (text_[pos_] == '[' || text_[pos_] == '{')) {
            return fail("nesting is too deep");
        }
        value.text = escaped(token());
        switch (text_[pos_]) {
            case '[':
                return parse_array(value, depth);
            case '{':
                return parse_object(value, depth);
            case '"': {
                std::string s;
                if (!parse_string(s)) return false;
                value.data = std::move(s);
                return true;
            }
            default:
                return parse_number(value);
        }
    }

    bool parse_array(json_value& value, int depth) {
        ++pos_;
        json_array items;
        skip_blanks();
        if (peek(']')) {
            ++pos_;
            value.data = std::move(items);
            return true;
        }
        for (;;) {
            json_value item;
            if (!parse_value(item, depth + 1)) return false;
            items.push_back(std::move(item));
            skip_blanks();
            if (peek(',')) {
                ++pos_;
            } else if (peek(']')) {
                ++pos_;
                value.data = std::move(items);
                return true;
            } else {
                return fail("expected ',' or ']', found " + found());
            }
        }
    }

    bool parse_object(json_value& value, int depth) {
        ++pos_;
        json_object members;
        std::unordered_set<std::string> keys;  // a set, since a damaged file may hold many keys
        skip_blanks();
        if (peek('}')) {
            ++pos_;
            value.data = std::move(members);
            return true;
        }
        for (;;) {
            skip_blanks();
            if (!peek('"')) return fail("expected a key, found " + found());
            const std::size_t key_line = line_;
            std::string key;
            if (!parse_string(key)) return false;
            if (!keys.insert(key).second) {
                line_ = key_line;
                return fail("duplicate key \"" + escaped(key.substr(0, quoted_text_limit)) + "\"");
            }
            skip_blanks();
            if (!peek(':')) return fail("expected ':', found " + found());
            ++pos_;
            json_value member;
            if (!parse_value(member, depth + 1)) return false;
            members.push_back(json_member{std::move(key), std::move(member)});
            skip_blanks();
            if (peek(',')) {
                ++pos_;
            } else if (peek('}')) {
                ++pos_;
                value.data = std::move(members);
                return true;
            } else {
                return fail("expected ',' or '}', found " + found());
            }
        }
    }

    // Escapes are kept as simple as the files need: the one-letter ones are decoded, \u is
    // refused, since no key or value of these files needs it.
    bool parse_string(std::string& out) {
        const std::size_t start_line = line_;
        ++pos_;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '"') return true;
            if (c == '\n') break;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (pos_ == text_.size()) break;
            const char escape = text_[pos_++];
            switch (escape) {
                case '"':
                case '\\':
                case '/':
                    out.push_back(escape);
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                default:
                    return fail("unsupported escape '\\" + escaped(std::string_view(&escape, 1)) +
                                "' in a string");
            }
        }
        line_ = start_line;
        return fail("a string is not closed on its line");
    }

    bool parse_number(json_value& value) {
        const std::string text = token();
        std::uint64_t number = 0;
        // JSON has no leading zeros; "007" would otherwise read as 7.
        const bool leading_zero = text.size() > 1 && text[0] == '0' && is_digit(text[1]);
        if (parse_uint64(text, number) && !leading_zero) {
            pos_ += text.size();
            value.data = number;
            return true;
        }
        if (numbers_ == json_numbers::unsigned_only) {
            return fail("'" + escaped(text) + "' is not an unsigned integer");
        }
        // The token is cut at the quoting limit, so the number is measured on the text itself.
        const std::size_t length = number_length();
        double real = 0;
        const char* begin = text_.data() + pos_;
        const auto [end, error] = std::from_chars(begin, begin + length, real);
        if (length == 0 || leading_zero || error != std::errc() || end != begin + length ||
            (pos_ + length < text_.size() && !is_delimiter(text_[pos_ + length]))) {
            return fail("'" + escaped(text) + "' is not a number");
        }
        pos_ += length;
        value.data = real;
        return true;
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // The length of the JSON number at the current position: -?(0|[1-9][0-9]*)(.[0-9]+)?
    // ([eE][+-]?[0-9]+)?, or 0 when none starts there.
    std::size_t number_length() const {
        std::size_t i = pos_;
        const auto digits = [&] {
            const std::size_t start = i;
            while (i < text_.size() && is_digit(text_[i])) ++i;
            return i > start;
        };
        if (i < text_.size() && text_[i] == '-') ++i;
        if (i < text_.size() && text_[i] == '0') {
            ++i;  // a zero stands alone before the point
        } else if (!digits()) {
            return 0;
        }
        if (i < text_.size() && text_[i] == '.') {
            ++i;
            if (!digits()) return 0;
        }
        if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
            ++i;
            if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
            if (!digits()) return 0;
        }
        return i - pos_;
    }

    void skip_blanks() {
        while (pos_ < text_.size() && is_blank(text_[pos_])) {
            if (text_[pos_] == '\n') ++line_;
            ++pos_;
        }
    }

    bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

    // The text from the current position up to the next delimiter (at least one character).
    std::string token() const {
        std::size_t end = pos_;
        while (end < text_.size() && (end == pos_ || !is_delimiter(text_[end])) &&
               end - pos_ < quoted_text_limit) {
            ++end;
        }
        return std::string(text_.substr(pos_, end - pos_));
    }

    std::string found() const {
        return pos_ == text_.size() ? "the end" : "'" + escaped(token()) + "'";
    }

    bool fail(std::string message) {
        error_ = json_error{line_, std::move(message)};
        return false;
    }

    std::string_view text_;
    json_numbers numbers_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::optional<json_error> error_;
};

}  // namespace

std::variant<json_value, json_error> parse_json(std::string_view text, json_numbers numbers) {
    return json_parser(text, numbers).parse_document();
}

bool parse_uint64(std::string_view text, std::uint64_t& value) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace blendindex
