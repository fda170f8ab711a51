#include "lib/selection.h"

#include <limits>

namespace blendindex {

proportional_selection::proportional_selection(std::span<const std::uint64_t> dataset_sizes)
    : dataset_sizes_(dataset_sizes),
      number_sampled_(dataset_sizes.size(), 0),
      sampled_fraction_(dataset_sizes.size(), 0.0) {
    // An empty dataset starts where a finished one can never get, so it never wins a draw.
    for (std::size_t d = 0; d < dataset_sizes.size(); ++d) {
        if (dataset_sizes[d] == 0) sampled_fraction_[d] = std::numeric_limits<double>::infinity();
    }
}

std::optional<std::uint64_t> checked_total_count(std::span<const std::uint64_t> dataset_sizes) {
    std::uint64_t total = 0;
    for (const std::uint64_t size : dataset_sizes) {
        if (__builtin_add_overflow(total, size, &total)) return std::nullopt;
    }
    return total;
}

}  // namespace blendindex
