/*
 * Turns the text of a file or of standard input into a vector of dataset sizes. read_sizes_file
 * fetches the text and hands it to parse_sizes_text, which picks the JSON or the line reader by
 * the first character that is not blank. Errors travel back as text, an empty optional meaning
 * success, and read_sizes_file puts the input's name in front. After an error the vector may still
 * hold sizes read before the bad line.
 */
#include "sizes_file.h"

#include <new>

#include "blendindex.h"
#include "command_line.h"
#include "file_text.h"
#include "library_handles.h"
#include "text_excerpt.h"

namespace blendindex::tool {
namespace {

// A carriage return counts as blank, so that lines ending in CRLF parse. Once a first character is
// found a last one exists too: " 12\r" has them at 1 and 2, which gives length 2.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A JSON array, read by the library's rules for an input file, whose message names the line.
std::optional<std::string> parse_json_sizes(std::string_view text,
                                            std::vector<std::uint64_t>& sizes) {
    library_message message;
    std::size_t count = 0;
    // With no room for output this pass only checks the text and sets count; the second fills
    // sizes.
    const int status = blendindex_parse_sizes(text.data(), text.size(), nullptr, 0, &count,
                                              message.text, library_message::capacity, nullptr);
    // A lack of memory is no fault of the file: the tool reports it in one place, as any other.
    if (status == BLENDINDEX_OUT_OF_MEMORY) throw std::bad_alloc();
    if (status != BLENDINDEX_OK) return message.str();
    sizes.resize(count);
    blendindex_parse_sizes(text.data(), text.size(), sizes.data(), sizes.size(), nullptr, nullptr,
                           0, nullptr);
    return std::nullopt;
}

std::optional<std::string> parse_size_lines(std::string_view text,
                                            std::vector<std::uint64_t>& sizes) {
    std::size_t line = 0;
    while (!text.empty()) {
        // Counted before blank lines are skipped, so that the number in the error matches the
        // file.
        ++line;
        const std::size_t end = text.find('\n');
        const std::string_view content = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (content.empty()) continue;
        std::uint64_t size = 0;
        if (!parse_uint64(content, size)) {
            return "line " + std::to_string(line) + ": " + quoted_excerpt(content) +
                   " is not a size (0 to 18446744073709551615)";
        }
        sizes.push_back(size);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> parse_sizes_text(std::string_view text,
                                            std::vector<std::uint64_t>& sizes) {
    sizes.clear();
    // The line feed is in this set, so a '[' after blank lines still selects JSON. Text with
    // nothing but blanks goes to the line reader and gives no sizes and no error.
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
    if (std::optional<std::string> error = parse_sizes_text(text, sizes))
        return name + ": " + *error;
    return std::nullopt;
}

}  // namespace blendindex::tool
