// The body of the library's exported entry point, for the programs that link the library's code
// itself (the tool, the tests, the benchmark) and for tests that give it seams.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/file_ops.h"
#include "progress/progress_registry.h"

namespace blendindex {

// Builds the index of the given sizes under the given prefix, exactly as `sample` does (see
// blendindex.h), through the given file operations and display. Nothing escapes: a failure that
// the steps could not report themselves, an exception included, is reported here as "Failed to
// build blended data set index.: CAUSE". A dataset_count of 0 never reads dataset_sizes, and an
// output_prefix_length of 0 never reads output_prefix; either may then be null.
void run_sample(const std::uint64_t* dataset_sizes, std::size_t dataset_count,
                const char* output_prefix, std::size_t output_prefix_length,
                const file_ops& ops = real_file_ops(),
                progress_registry& display = process_progress_registry()) noexcept;

}  // namespace blendindex
