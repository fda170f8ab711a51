// What `blendindex show` prints: per-dataset figures gathered in one streaming pass, and records
// picked by position.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "index/index_reader.h"
#include "percent_progress.h"

namespace blendindex::tool {

struct dataset_summary final {
    std::uint64_t size = 0;
    std::uint64_t records = 0;           // records of this dataset in the file
    std::optional<std::uint64_t> first;  // position of its first record
    std::optional<std::uint64_t> last;   // position of its last record
    double max_lag = 0.0;                // samples behind its ideal share, at worst
};

// Reads every record once and checks each against what every record of a blended order holds: a
// dataset index below the dataset count, and the sample index that counts that dataset's records
// so far, below its size. The first record that breaks them is the fault, as
// "record 2: expected sample index 1 of dataset 0, found 5". A file whose records keep these but
// come in another order than the selection's is summarized as it is (`verify` finds those).
std::optional<index_fault> summarize_index(const index_header& header,
                                           std::vector<dataset_summary>& datasets,
                                           percent_progress& progress);

// The sizes, the total and a table with one row per dataset.
std::string format_summary(const index_header& header,
                           const std::vector<dataset_summary>& datasets);

// Prints "position dataset sample" rows, right-aligned in columns as wide as their widest cell,
// for the first head records (head at most total_count), then for each of positions (each below
// total_count). The records are streamed in blocks, so that neither time per record nor memory
// grows with head.
std::optional<index_fault> print_records(const index_header& header, std::uint64_t head,
                                         const std::vector<std::uint64_t>& positions,
                                         std::FILE* out);

// "75.00%" or "0.50": fixed two decimals.
std::string fixed2(double value);

}  // namespace blendindex::tool
