// What `blendindex show` prints: per-dataset figures gathered in one streaming pass, and records
// picked by position.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/index_reader.h"
#include "percent_progress.h"

namespace blendindex::tool {

struct dataset_summary final {
    std::uint64_t size = 0;
    std::uint64_t records = 0;           // records of this dataset in the file
    std::optional<std::uint64_t> first;  // position of its first record
    std::optional<std::uint64_t> last;   // position of its last record
    double max_lag = 0.0;                // samples behind its ideal share, at worst
};

// Reads every record once. A dataset index beyond the dataset count is a fault; anything else is
// reported as found, so that a damaged index can still be looked at.
std::optional<index_fault> summarize_index(const index_header& header,
                                           std::vector<dataset_summary>& datasets,
                                           percent_progress& progress);

// The sizes, the total and a table with one row per dataset.
std::string format_summary(const index_header& header,
                           const std::vector<dataset_summary>& datasets);

// "position dataset sample" rows for the given positions; positions must be below total_count.
std::optional<index_fault> format_records(const index_header& header,
                                          const std::vector<std::uint64_t>& positions,
                                          std::string& text);

// "75.00%" or "0.50": fixed two decimals.
std::string fixed2(double value);

}  // namespace blendindex::tool
