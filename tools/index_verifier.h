// Checks a finished index without trusting it: the header files against each other, then every
// record in one streaming pass, and, when asked, every byte against a fresh rebuild.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "index_files.h"
#include "percent_progress.h"

namespace blendindex::tool {

struct verify_options final {
    bool exact = false;  // also rebuild into a temporary directory and compare the records
    std::FILE* progress_sink = stderr;
    std::uint64_t progress_threshold = percent_progress::default_threshold;
};

// The first fault found, or nullopt when the index holds up. Memory grows with the number of
// datasets only.
std::optional<index_fault> verify_index(const std::string& prefix, const verify_options& options);

// Every dataset index below the dataset count, and each dataset's sample indices 0, 1, 2, ...
// ending at its size.
std::optional<index_fault> check_records(const index_header& header, percent_progress& progress);

// The first record where the two index files differ (reported against actual_path).
std::optional<index_fault> compare_records(const std::string& expected_path,
                                           const std::string& actual_path,
                                           std::uint64_t total_count, percent_progress& progress);

}  // namespace blendindex::tool
