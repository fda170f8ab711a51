/*
 * Picks a thread count, from the affinity mask or from the option's text, and cuts a range of
 * records into slices for it.
 */
#include "thread_count.h"

#include <sched.h>

#include <algorithm>

#include "blendindex.h"
#include "command_line.h"

namespace blendindex::tool {

unsigned default_threads() {
    constexpr unsigned most_by_default = 4;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // This fails, for one, where the kernel's mask is wider than cpu_set_t; the tool then runs on
    // one thread.
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
    const int cores = CPU_COUNT(&allowed);
    return std::clamp(static_cast<unsigned>(std::max(cores, 1)), 1u, most_by_default);
}

std::optional<std::string> parse_threads(std::string_view text, unsigned& threads) {
    std::uint64_t value = 0;
    // The range is checked in 64 bits before the cast, which would turn 4294967297 into 1.
    if (!parse_uint64(text, value) || value == 0 || value > max_threads) {
        return "--threads needs a count from 1 to " + std::to_string(max_threads) + ", found '" +
               std::string(text) + "'";
    }
    threads = static_cast<unsigned>(value);
    return std::nullopt;
}

std::vector<record_range> slices_for_threads(std::uint64_t start, std::uint64_t stop,
                                             unsigned threads, std::uint64_t min_slice) {
    const std::uint64_t length = stop - start;
    const std::uint64_t most = std::max<std::uint64_t>(length / std::max<std::uint64_t>(min_slice, 1), 1);
    // most is at least 1, as clamp needs. A length of 200000 with a min_slice of 65536 allows 3
    // slices, even for 8 threads; an empty range still gets one, empty slice.
    const std::uint64_t count = std::clamp<std::uint64_t>(threads, 1, most);
    std::vector<record_range> slices(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t from = 0;
        std::uint64_t to = 0;
        // Arguments that hold by construction: count is at least 1 and i below it.
        (void)blendindex_shard_bounds(length, i, count, &from, &to, nullptr, 0, nullptr);
        slices[i] = {start + from, start + to};
    }
    return slices;
}

}  // namespace blendindex::tool
