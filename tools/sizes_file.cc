#include "sizes_file.h"

#include <variant>

#include "file_text.h"
#include "text_excerpt.h"
#include "index/json_reader.h"

namespace blendindex::tool {
namespace {

constexpr std::string_view size_range = " (0 to 18446744073709551615)";

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string line_error(std::size_t line, const std::string& message) {
    return "line " + std::to_string(line) + ": " + message;
}

std::optional<std::string> parse_json_sizes(std::string_view text,
                                            std::vector<std::uint64_t>& sizes) {
    auto parsed = parse_json(text);
    if (const json_error* error = std::get_if<json_error>(&parsed)) {
        return line_error(error->line, error->message);
    }
    const json_value& document = std::get<json_value>(parsed);
    const json_array* items = document.as_array();
    if (items == nullptr) return line_error(document.line, "expected an array of sizes");
    for (const json_value& item : *items) {
        const std::uint64_t* size = item.as_uint();
        if (size == nullptr) {
            return line_error(item.line,
                              quoted_excerpt(item.text) + " is not a size" + std::string(size_range));
        }
        sizes.push_back(*size);
    }
    return std::nullopt;
}

std::optional<std::string> parse_size_lines(std::string_view text,
                                            std::vector<std::uint64_t>& sizes) {
    std::size_t line = 0;
    while (!text.empty()) {
        ++line;
        const std::size_t end = text.find('\n');
        const std::string_view content = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (content.empty()) continue;
        std::uint64_t size = 0;
        if (!parse_uint64(content, size)) {
            return line_error(line,
                              quoted_excerpt(content) + " is not a size" + std::string(size_range));
        }
        sizes.push_back(size);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> parse_sizes_text(std::string_view text,
                                            std::vector<std::uint64_t>& sizes) {
    sizes.clear();
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && text[first] == '[') return parse_json_sizes(text, sizes);
    return parse_size_lines(text, sizes);
}

std::optional<std::string> read_sizes_file(const std::string& path,
                                           std::vector<std::uint64_t>& sizes, int standard_input) {
    const std::string name = path == "-" ? "standard input" : path;
    std::string text;
    const std::optional<std::string> read_error =
        path == "-" ? read_all(standard_input, text) : read_text_file(path, text);
    if (read_error) return name + ": cannot read: " + *read_error;
    if (std::optional<std::string> error = parse_sizes_text(text, sizes)) {
        return name + ": " + *error;
    }
    return std::nullopt;
}

}  // namespace blendindex::tool
