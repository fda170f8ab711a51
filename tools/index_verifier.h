// Checks a finished index without trusting it: the header files against each other, then every
// record against the blended order of the sizes, computed beside the reading.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "lib/index_reader.h"
#include "percent_progress.h"

namespace blendindex::tool {

struct verify_options final {
    std::FILE* progress_sink = stderr;
    std::uint64_t progress_threshold = percent_progress::default_threshold;
};

// The first fault found, or nullopt when the index holds up. Memory grows with the number of
// datasets only.
std::optional<index_fault> verify_index(const std::string& prefix, const verify_options& options);

// Runs the library's selection over the header's sizes and compares each of its records with the
// file's, in one pass; the first record that differs is the fault, as
// "record N: expected (d, j), found (d', j')".
std::optional<index_fault> check_records(const index_header& header, percent_progress& progress);

}  // namespace blendindex::tool
