// How many threads `build`, `records` and `verify` use: --threads N, or by default a few of the
// cores this process may run on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Records [start, stop) of the order.
struct record_range final {
    std::uint64_t start = 0;
    std::uint64_t stop = 0;
};

// A thread pays for its cursor, which costs as much to open as drawing a few thousand records a
// dataset, only with a slice of a good many records: 1 MiB of them, as the library's build has.
inline constexpr std::uint64_t min_slice_records = std::uint64_t{1} << 16;

// [start, stop) cut into contiguous slices, one a thread: as many as threads, fewer where a slice
// would be under min_slice records, at least one. The slices are the shards of blendindex.h, so
// that their lengths differ by at most one.
std::vector<record_range> slices_for_threads(std::uint64_t start, std::uint64_t stop,
                                             unsigned threads,
                                             std::uint64_t min_slice = min_slice_records);

}  // namespace blendindex::tool
