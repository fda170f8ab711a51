// The dataset sizes for `blendindex build --sizes FILE`: a JSON array of sizes, or one size per
// line (blank lines are skipped).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace blendindex::tool {

// Parses text into sizes. Returns an error that starts with "line N: " and quotes the bad text.
std::optional<std::string> parse_sizes_text(std::string_view text,
                                            std::vector<std::uint64_t>& sizes);

// Reads path ("-" is standard_input) and parses it. The error names the file. A file too large
// for the memory there is throws std::bad_alloc, which the tool reports as a failure (exit 1).
std::optional<std::string> read_sizes_file(const std::string& path,
                                           std::vector<std::uint64_t>& sizes,
                                           int standard_input = 0);

}  // namespace blendindex::tool
