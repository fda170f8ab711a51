// How many threads `build`, `records` and `verify` use: --threads N, or by default a few of the
// cores this process may run on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace blendindex::tool {

// The most threads a command takes, as the library's build does.
inline constexpr unsigned max_threads = 1024;

// Threads by default: the cores that this process may run on (its affinity mask, which a
// container or `taskset` narrows), at most 4, at least 1. More than 4 threads gain little, since
// the writes and the reads of the records set the pace beyond that, and a machine shared by
// several jobs keeps its other cores.
unsigned default_threads();

// The value of --threads: a whole number from 1 to max_threads; otherwise the usage error's text.
std::optional<std::string> parse_threads(std::string_view text, unsigned& threads);

}  // namespace blendindex::tool
