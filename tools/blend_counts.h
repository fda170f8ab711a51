// How many records each dataset gets in a weighted or upsampled blend. The Python package
// computes the same counts with the same double operations in the same order, so that both give
// the same index byte for byte; tests/blend_counts_cases.json holds the cases both are tested on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace blendindex::tool {

// Shares the samples in proportion to the weights: dataset i gets about weights[i] / (the sum of
// the weights) * samples, rounded down, and the samples left over go one each to the datasets with
// the largest fractions left over (the lower index among equals), round after round. Rounding may
// also give more than samples in all, and then the datasets with the smallest fractions (the higher
// index among equals) give one back each. The counts add up to samples exactly, and a dataset of
// weight 0 gets none.
//
// Errors, as a message: weights and sizes of different lengths, a weight that is not finite or is
// negative, weights that add up to 0 or beyond what a double holds, samples of 0, and a dataset
// with a weight above 0 but no samples of its own to repeat.
std::optional<std::string> weighted_counts(std::span<const std::uint64_t> sizes,
                                           std::span<const double> weights, std::uint64_t samples,
                                           std::vector<std::uint64_t>& counts);

// Dataset i gets sizes[i] * epochs[i] records, the product taken in double and rounded to the
// nearest integer, halves up.
//
// Errors, as a message: epochs and sizes of different lengths, an epoch count that is not finite
// or is negative, a product of 2^64 or more, and counts that add up to more than 2^64 - 1.
std::optional<std::string> epoch_counts(std::span<const std::uint64_t> sizes,
                                        std::span<const double> epochs,
                                        std::vector<std::uint64_t>& counts);

}  // namespace blendindex::tool
