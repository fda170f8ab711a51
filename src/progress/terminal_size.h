// How large the terminal is, asked afresh every time.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace blendindex {

struct terminal_size final {
    std::uint16_t columns;
    std::uint16_t rows;

    friend bool operator==(const terminal_size&, const terminal_size&) = default;
};

inline constexpr terminal_size default_terminal_size{80, 24};

// The window size of "/dev/tty", else of standard output, else what "tput cols" and "tput lines"
// print, else 80 by 24. Both values are at least 1. Never fails and reports nothing.
terminal_size query_terminal_size();

// The value of one tput run from its standard output: the ASCII digits in order, all other bytes
// skipped, accumulated in 32 bits with wrap-around and taken modulo 65536; 0 is no value.
std::optional<std::uint16_t> parse_tput_output(std::string_view output);

}  // namespace blendindex
