// A deliberately plain model of the blended order for tests to compare against: every draw scans
// every dataset's fraction drawn / size and takes the first minimum.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace blendindex::testing {

using records = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The first draws records of the order. Empty datasets start at empty_start: 0.0 lets them be
// drawn once, infinity keeps them out. Drawing fewer than the sum of the sizes allows sizes whose
// sum would take far too long to draw, or would not fit in 64 bits.
inline records reference_first_records(std::span<const std::uint64_t> sizes, double empty_start,
                                       std::uint64_t draws) {
    std::vector<std::uint64_t> drawn(sizes.size(), 0);
    std::vector<double> fraction(sizes.size(), 0.0);
    for (std::size_t d = 0; d < sizes.size(); ++d) {
        if (sizes[d] == 0) fraction[d] = empty_start;
    }
    records out;
    for (std::uint64_t i = 0; i < draws; ++i) {
        std::size_t best = 0;
        for (std::size_t d = 1; d < sizes.size(); ++d) {
            if (fraction[d] < fraction[best]) best = d;
        }
        out.emplace_back(best, drawn[best]++);
        fraction[best] = static_cast<double>(drawn[best]) / static_cast<double>(sizes[best]);
    }
    return out;
}

// The whole order: as many draws as the sizes add up to.
inline records reference_records(std::span<const std::uint64_t> sizes, double empty_start) {
    std::uint64_t total = 0;
    for (const std::uint64_t size : sizes) total += size;
    return reference_first_records(sizes, empty_start, total);
}

// Every sample of every dataset appears once, each dataset's samples in their own order.
inline bool every_dataset_drawn_to_its_size(std::span<const std::uint64_t> sizes,
                                            const records& drawn) {
    std::vector<std::uint64_t> next(sizes.size(), 0);
    for (const auto& [dataset, sample] : drawn) {
        if (dataset >= sizes.size() || sample != next[dataset]++) return false;
    }
    return std::equal(next.begin(), next.end(), sizes.begin(), sizes.end());
}

}  // namespace blendindex::testing
