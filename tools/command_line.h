// The command line of `blendindex`: subcommands, their arguments and the usage text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace blendindex::tool {

inline constexpr int exit_ok = 0;
inline constexpr int exit_fault = 1;  // a fault in the index, or a build that did not complete
inline constexpr int exit_usage = 2;

struct help_command final {
    std::string text;
};

struct build_command final {
    std::string prefix;
    std::vector<std::uint64_t> sizes;       // given on the command line
    std::optional<std::string> sizes_file;  // or read from this file ("-": standard input)
};

struct verify_command final {
    std::string prefix;
    bool exact = false;
};

struct show_command final {
    std::string prefix;
    std::optional<std::uint64_t> head;  // print the first N records
    std::vector<std::uint64_t> at;      // print the records at these positions
};

using command = std::variant<help_command, build_command, verify_command, show_command>;

struct usage_error final {
    std::string message;
    std::string usage;  // the usage text of the command concerned
};

// args are the words after the program name.
std::variant<command, usage_error> parse_command_line(std::span<const std::string_view> args);

extern const char* const general_usage;

}  // namespace blendindex::tool
