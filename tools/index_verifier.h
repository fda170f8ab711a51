// Checks a finished index without trusting it: the header files against each other, then every
// record against the blended order of the sizes, computed beside the reading.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "index/index_reader.h"
#include "percent_progress.h"

namespace blendindex::tool {

struct verify_options final {
    std::FILE* progress_sink = stderr;
    std::uint64_t progress_threshold = percent_progress::default_threshold;
};

// The first fault found, or nullopt when the index holds up: the header files, the blend's
// description beside them, then the records. Memory grows with the number of
// datasets only.
std::optional<index_fault> verify_index(const std::string& prefix, const verify_options& options);

// When PREFIX.blend.json is there, checks it against the input file: its counts must be the input
// file's sizes (the index is built over the counts), it must hold a size per count, a dataset of
// weight 0 must have no records, and the blend of its sizes must give its counts again. A plain
// index has no description, and none is no fault; one that cannot be read or parsed is.
std::optional<index_fault> check_blend_description(const index_header& header);

// Runs the library's selection over the header's sizes and compares each of its records with the
// file's, in one pass; the first record that differs is the fault, as
// "record N: expected (d, j), found (d', j')".
std::optional<index_fault> check_records(const index_header& header, percent_progress& progress);

}  // namespace blendindex::tool
