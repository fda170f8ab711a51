/*
 * Builds the two arrays that draw scans and updates, the keys drawn per dataset and the fraction
 * each count gives, for a fresh stream or a continued one.
 */
#include "order/plain_scan_selection.h"

namespace blendindex {

plain_scan_selection::plain_scan_selection(std::span<const std::uint64_t> dataset_sizes)
    : plain_scan_selection(dataset_sizes, {}) {}

plain_scan_selection::plain_scan_selection(std::span<const std::uint64_t> dataset_sizes,
                                           std::span<const std::uint64_t> drawn_so_far)
    : dataset_sizes_(dataset_sizes),
      number_sampled_(dataset_sizes.size(), 0),
      sampled_fraction_(dataset_sizes.size(), 0.0) {
    for (std::size_t d = 0; d < dataset_sizes.size(); ++d) {
        number_sampled_[d] = drawn_before(drawn_so_far, d);
        // Reads the count stored just above, so the two arrays agree before the first draw.
        sampled_fraction_[d] = current_fraction(number_sampled_[d], dataset_sizes[d]);
    }
}

}  // namespace blendindex
