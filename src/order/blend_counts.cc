#include "order/blend_counts.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

#include "base/wide_uint.h"

namespace blendindex {
namespace {

constexpr double two_to_64 = 18446744073709551616.0;
constexpr std::uint64_t max_count = UINT64_MAX;

// The shortest text that reads back as value: "0.5", "-1", "inf", "nan".
std::string number_text(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

failure invalid(std::string text) {
    return {failure_kind::invalid_argument, std::string_view(), std::move(text)};
}
failure too_large(std::string text) {
    return {failure_kind::too_large, std::string_view(), std::move(text)};
}

std::optional<failure> check_lengths(std::span<const std::uint64_t> sizes,
                                     std::span<const double> values, const char* noun) {
    if (values.size() == sizes.size()) return std::nullopt;
    return invalid(std::to_string(values.size()) + " " + noun + " for " +
                   std::to_string(sizes.size()) + " datasets");
}

std::optional<failure> check_values(std::span<const double> values, const char* noun) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i]) || values[i] < 0) {
            return invalid(std::string(noun) + " of dataset " + std::to_string(i) + " is " +
                           number_text(values[i]) + ", not a finite number of 0 or more");
        }
    }
    return std::nullopt;
}

// The leftover samples go one each to the datasets in the given order, round after round. Whole
// rounds are handed out at once, which gives what going round one sample at a time would.
void hand_out(std::span<const std::size_t> order, std::uint64_t missing,
              std::vector<std::uint64_t>& counts) {
    const std::uint64_t rounds = missing / order.size();
    const std::uint64_t rest = missing % order.size();
    for (std::size_t k = 0; k < order.size(); ++k) counts[order[k]] += rounds + (k < rest ? 1 : 0);
}

// The surplus is taken back one each from the datasets in the given order that still have a
// record, round after round. While every such dataset has at least r records, r rounds take one
// from each of them, so whole rounds are taken at once until a dataset runs out or fewer samples
// than datasets remain.
void take_back(std::span<const std::size_t> order, wide_uint surplus,
               std::vector<std::uint64_t>& counts) {
    std::vector<std::size_t> holding;
    while (surplus > 0) {
        holding.clear();
        for (const std::size_t i : order) {
            if (counts[i] > 0) holding.push_back(i);
        }
        if (surplus < holding.size()) {
            for (std::size_t k = 0; k < static_cast<std::size_t>(surplus); ++k) {
                --counts[holding[k]];
            }
            return;
        }
        std::uint64_t rounds = UINT64_MAX;
        for (const std::size_t i : holding) rounds = std::min(rounds, counts[i]);
        const wide_uint affordable = surplus / holding.size();
        if (affordable < rounds) rounds = static_cast<std::uint64_t>(affordable);
        for (const std::size_t i : holding) counts[i] -= rounds;
        surplus -= static_cast<wide_uint>(rounds) * holding.size();
    }
}

}  // namespace

std::optional<failure> weighted_counts(std::span<const std::uint64_t> sizes,
                                       std::span<const double> weights, std::uint64_t samples,
                                       std::vector<std::uint64_t>& counts) {
    if (auto error = check_lengths(sizes, weights, "weights")) return error;
    if (auto error = check_values(weights, "the weight")) return error;
    // Added left to right: the order is part of the rule.
    double total = 0.0;
    for (const double weight : weights) total += weight;
    if (total == 0.0) return invalid("the weights add up to 0");
    if (!std::isfinite(total)) return invalid("the weights add up to more than a double holds");
    if (samples == 0) return invalid("the number of samples must be at least 1");
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (weights[i] > 0 && sizes[i] == 0) {
            return invalid("dataset " + std::to_string(i) + " has the weight " +
                           number_text(weights[i]) + " but no samples to draw from");
        }
    }

    const std::size_t count = sizes.size();
    std::vector<double> remainder(count);
    counts.assign(count, 0);
    wide_uint sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double share = (weights[i] / total) * static_cast<double>(samples);
        const double whole = std::floor(share);
        const std::uint64_t floored =
            whole >= two_to_64 ? max_count : static_cast<std::uint64_t>(whole);
        counts[i] = std::min(floored, samples);
        remainder[i] = share - whole;
        sum += counts[i];
    }

    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (sum < samples) {
        // Largest fraction first, the lower index among equals; weight 0 never gets a sample.
        std::erase_if(order, [&](std::size_t i) { return weights[i] == 0; });
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return remainder[a] > remainder[b]; });
        hand_out(order, samples - static_cast<std::uint64_t>(sum), counts);
    } else if (sum > samples) {
        // Smallest fraction first, the higher index among equals.
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return remainder[a] != remainder[b] ? remainder[a] < remainder[b] : a > b;
        });
        take_back(order, sum - samples, counts);
    }
    return std::nullopt;
}

std::optional<failure> epoch_counts(std::span<const std::uint64_t> sizes,
                                    std::span<const double> epochs,
                                    std::vector<std::uint64_t>& counts) {
    if (auto error = check_lengths(sizes, epochs, "epoch counts")) return error;
    if (auto error = check_values(epochs, "the epoch count")) return error;
    counts.assign(sizes.size(), 0);
    wide_uint sum = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const auto too_many = [&] {
            return too_large("dataset " + std::to_string(i) + ": " + std::to_string(sizes[i]) +
                             " x " + number_text(epochs[i]) +
                             " epochs is more than 18446744073709551615 samples");
        };
        // A whole number of epochs repeats every sample that often: the product is taken exactly,
        // where a double would lose the low bits of a size above 2^53.
        if (epochs[i] == std::floor(epochs[i]) && epochs[i] < two_to_64) {
            const wide_uint product =
                static_cast<wide_uint>(sizes[i]) * static_cast<std::uint64_t>(epochs[i]);
            if (product > max_count) return too_many();
            counts[i] = static_cast<std::uint64_t>(product);
        } else {
            const double product = static_cast<double>(sizes[i]) * epochs[i];
            if (product >= two_to_64) return too_many();
            const double whole = std::floor(product);
            // Below 2^64 the floor fits, and a product with a fraction is below 2^52, so adding
            // the rounding cannot wrap.
            counts[i] = static_cast<std::uint64_t>(whole) + (product - whole >= 0.5 ? 1 : 0);
        }
        sum += counts[i];
    }
    if (sum > max_count) {
        return too_large("the counts add up to more than 18446744073709551615 samples");
    }
    return std::nullopt;
}

}  // namespace blendindex
