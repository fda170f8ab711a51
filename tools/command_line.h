// The command line of `blendindex`: subcommands, their arguments and the usage texts.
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

// The line that follows every usage error.
inline constexpr std::string_view usage_hint = "try 'blendindex --help'";

struct help_command final {
    std::string text;
};

struct version_command final {};

// Where the progress of a build or of a pass over an index goes: auto is bar on a terminal and
// log elsewhere.
enum class progress_choice { auto_choice, bar, log, none };

struct build_command final {
    std::string prefix;
    std::vector<std::uint64_t> sizes;       // given on the command line
    std::optional<std::string> sizes_file;  // or read from this file ("-": standard input)
    // A weighted blend of samples records, or an upsampled one; neither gives each sample once.
    std::optional<std::vector<double>> weights;
    std::optional<std::uint64_t> samples;
    std::optional<std::vector<double>> epochs;
    progress_choice progress = progress_choice::auto_choice;
    // Keep a complete index of the same counts instead of building it again, under PREFIX.lock.
    bool reuse = false;
    // Write the index on a second thread while the records are drawn.
    bool writer_thread = true;
};

struct verify_command final {
    std::string prefix;
    progress_choice progress = progress_choice::auto_choice;
};

struct show_command final {
    std::string prefix;
    std::optional<std::uint64_t> head;  // print the first N records
    std::vector<std::uint64_t> at;      // print the records at these positions
    progress_choice progress = progress_choice::auto_choice;
};

// The order that `records` and `counts-at` compute without a file: the sizes as `build` takes
// them, the same blends, and a seed that turns each draw into the sample it stands for.
struct order_arguments final {
    std::vector<std::uint64_t> sizes;
    std::optional<std::string> sizes_file;
    std::optional<std::vector<double>> weights;
    std::optional<std::uint64_t> samples;
    std::optional<std::vector<double>> epochs;
    std::optional<std::uint64_t> seed;
};

// The R-th of N contiguous shards of the order.
struct shard final {
    std::uint64_t rank = 0;
    std::uint64_t ranks = 1;
};

struct records_command final {
    order_arguments order;
    std::optional<std::uint64_t> start;  // 0 by default
    std::optional<std::uint64_t> stop;   // the total by default
    std::optional<shard> rank;           // instead of start and stop
    bool text = false;                   // "d j" lines instead of 16-byte records
};

struct counts_at_command final {
    std::uint64_t position = 0;
    order_arguments order;
};

using command = std::variant<help_command, version_command, build_command, verify_command,
                             show_command, records_command, counts_at_command>;

struct usage_error final {
    std::string message;  // one line, without the program's name
};

// args are the words after the program name.
std::variant<command, usage_error> parse_command_line(std::span<const std::string_view> args);

// "0.7,0.3": numbers separated by commas, each as a C++ or Python program reads a double
// ("nan" and "inf" included, so that the caller can say why they are refused).
bool parse_number_list(std::string_view text, std::vector<double>& values);

// Digits only: no sign, no blanks, and nothing beyond 18446744073709551615.
bool parse_uint64(std::string_view text, std::uint64_t& value);

extern const char* const general_usage;

}  // namespace blendindex::tool
