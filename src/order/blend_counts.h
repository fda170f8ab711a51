// How many records each dataset gets in a weighted or upsampled blend: the one implementation,
// which the tool and the Python package reach through the library. tests/blend_counts_cases.json
// holds the cases that every face is tested on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/diagnostics.h"

namespace blendindex {

// Shares the samples in proportion to the weights: dataset i gets about weights[i] / (the sum of
// the weights) * samples, rounded down, and the samples left over go one each to the datasets with
// the largest fractions left over (the lower index among equals), round after round. Rounding may
// also give more than samples in all, and then the datasets with the smallest fractions (the higher
// index among equals) give one back each. The counts add up to samples exactly, and a dataset of
// weight 0 gets none.
//
// The failures below have no step message: their kind is invalid_argument or too_large, and
// their cause says what is wrong as a phrase ("the weights add up to 0").
//
// Errors: weights and sizes of different lengths, a weight that is not finite or is negative,
// weights that add up to 0 or beyond what a double holds, samples of 0, and a dataset with a weight
// above 0 but no samples of its own to repeat.
std::optional<failure> weighted_counts(std::span<const std::uint64_t> sizes,
                                       std::span<const double> weights, std::uint64_t samples,
                                       std::vector<std::uint64_t>& counts);

// Dataset i gets sizes[i] * epochs[i] records: exactly, when epochs[i] is a whole number; otherwise
// the product taken in double and rounded to the nearest integer, halves up.
//
// Errors: epochs and sizes of different lengths, an epoch count that is not finite or is negative
// (invalid_argument), a count of 2^64 or more and counts that add up to more than 2^64 - 1
// (too_large).
std::optional<failure> epoch_counts(std::span<const std::uint64_t> sizes,
                                    std::span<const double> epochs,
                                    std::vector<std::uint64_t>& counts);

// The blend an index is built over: the sizes themselves, a weighted blend of samples records, or
// an upsampled one. The spans hold one value per dataset and belong to the caller.
struct blend_spec final {
    enum class kind { plain, weighted, epochs };
    kind of = kind::plain;
    std::span<const double> weights;
    std::uint64_t samples = 0;
    std::span<const double> epochs;
};

}  // namespace blendindex
