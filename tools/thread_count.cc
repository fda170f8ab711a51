#include "thread_count.h"

#include <sched.h>

#include <algorithm>

#include "command_line.h"

namespace blendindex::tool {

unsigned default_threads() {
    constexpr unsigned most_by_default = 4;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
    const int cores = CPU_COUNT(&allowed);
    return std::clamp(static_cast<unsigned>(std::max(cores, 1)), 1u, most_by_default);
}

std::optional<std::string> parse_threads(std::string_view text, unsigned& threads) {
    std::uint64_t value = 0;
    if (!parse_uint64(text, value) || value == 0 || value > max_threads) {
        return "--threads needs a count from 1 to " + std::to_string(max_threads) + ", found '" +
               std::string(text) + "'";
    }
    threads = static_cast<unsigned>(value);
    return std::nullopt;
}

}  // namespace blendindex::tool
