// What `blendindex show` prints: per-dataset figures gathered in one streaming pass, and records
// picked by position, over an index that the library opened and checked.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "blendindex.h"
#include "pass_progress.h"

namespace blendindex::tool {

// What show and verify read of an opened index: PREFIX.bin's name for the faults, the counts of
// PREFIX.input.json, the total and the descriptor of the records, all the library's.
struct index_view final {
    std::string bin_path;
    std::span<const std::uint64_t> counts;
    std::uint64_t total = 0;
    int fd = -1;
};

// The view of index, which stays the owner of everything the view points at.
index_view view_of(const blendindex_index* index, const std::string& prefix);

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
// "PATH: record 2: expected sample index 1 of dataset 0, found 5". A file whose records keep these
// but come in another order than the selection's is summarized as it is (`verify` finds those).
std::optional<std::string> summarize_index(const index_view& index,
                                           std::vector<dataset_summary>& datasets,
                                           pass_progress& progress);

// The sizes, the total and a table with one row per dataset.
std::string format_summary(const index_view& index, const std::vector<dataset_summary>& datasets);

// Prints "position dataset sample" rows, right-aligned in columns as wide as their widest cell,
// for the first head records (head at most the total), then for each of positions (each below
// the total). The records are streamed in blocks, so that neither time per record nor memory
// grows with head.
std::optional<std::string> print_records(const index_view& index, std::uint64_t head,
                                         const std::vector<std::uint64_t>& positions,
                                         std::FILE* out);

// "75.00%" or "0.50": fixed two decimals.
std::string fixed2(double value);

}  // namespace blendindex::tool
