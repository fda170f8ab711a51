// Proportional selection: every draw takes the dataset that has contributed the smallest fraction
// of its own samples so far, the lowest index among equals.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lib/index_record.h"

namespace blendindex {

class proportional_selection final {
  public:
    // Keeps a view of dataset_sizes, which must outlive the selection. Allocates two arrays of
    // dataset_sizes.size() elements (std::bad_alloc when that fails).
    explicit proportional_selection(std::span<const std::uint64_t> dataset_sizes);

    // The next record. Datasets of size 0 are never drawn; the caller draws at most the sum of
    // the sizes times, so a dataset with samples left always exists.
    BlendedIndexEntry draw() {
        const std::size_t chosen = first_minimum();
        const std::uint64_t drawn_before = number_sampled_[chosen]++;
        sampled_fraction_[chosen] = fraction_of(number_sampled_[chosen], dataset_sizes_[chosen]);
        return {chosen, drawn_before};
    }

    std::span<const std::uint64_t> number_sampled() const { return number_sampled_; }

    // The fraction is recomputed from the counter at every draw, never accumulated. A size of 0
    // gives positive infinity, which no other fraction reaches.
    static double fraction_of(std::uint64_t drawn, std::uint64_t size) {
        return static_cast<double>(drawn) / static_cast<double>(size);
    }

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

// The sum of the sizes, or nullopt when it does not fit in 64 bits.
std::optional<std::uint64_t> checked_total_count(std::span<const std::uint64_t> dataset_sizes);

}  // namespace blendindex
