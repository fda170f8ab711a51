// The plain scan: the definition of the blended order, one comparison per dataset and draw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "format/index_format.h"
#include "order/fraction_keys.h"

namespace blendindex {

// Scans every fraction on every draw and keeps the first minimum.
class plain_scan_selection final {
  public:
    // Keeps a view of dataset_sizes, which must outlive the selection. Allocates two arrays of
    // dataset_sizes.size() elements (std::bad_alloc when that fails).
    explicit plain_scan_selection(std::span<const std::uint64_t> dataset_sizes);
    // Continues the stream after the draws counted in drawn_so_far (one count per dataset), which
    // must be the counts of some position of the stream (see counts_before in order/seek.h).
    plain_scan_selection(std::span<const std::uint64_t> dataset_sizes,
                         std::span<const std::uint64_t> drawn_so_far);

    // The next record. Datasets of size 0 are never drawn; the caller draws at most the sum of
    // the sizes times, so a dataset with samples left always exists.
    BlendedIndexEntry draw() {
        const std::size_t chosen = first_minimum();
        const std::uint64_t drawn_before = number_sampled_[chosen]++;
        sampled_fraction_[chosen] = fraction_of(number_sampled_[chosen], dataset_sizes_[chosen]);
        return {chosen, drawn_before};
    }

    std::span<const std::uint64_t> number_sampled() const { return number_sampled_; }

  private:
    std::size_t first_minimum() const {
        std::size_t best = 0;
        for (std::size_t d = 1; d < sampled_fraction_.size(); ++d) {
            if (sampled_fraction_[d] < sampled_fraction_[best]) best = d;
        }
        return best;
    }

    std::span<const std::uint64_t> dataset_sizes_;
    std::vector<std::uint64_t> number_sampled_;
    std::vector<double> sampled_fraction_;
};

}  // namespace blendindex
