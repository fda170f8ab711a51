// The whole build of one blended index, step by step.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/file_ops.h"
#include "progress/progress_registry.h"

namespace blendindex {

// Writes PREFIX.input.json, PREFIX.bin and, once every record is written and checked,
// PREFIX.meta.json. Returns true when the index is complete. The input and index files are on
// the disk before the meta file is named, and the meta file's name is on the disk when the call
// returns. SIGPIPE is held off in the calling thread for the whole call, so any of the files may
// be a pipe whose reader leaves. A failing step is reported on
// standard error, ends the run and leaves no meta file; the function then returns false. What
// the steps cannot turn into a diagnostic (std::bad_alloc from building a path, a diagnostic or a
// progress line, or whatever the seams throw) is thrown, with every file closed and the progress
// bar gone from the display.
bool build_blended_index(std::span<const std::uint64_t> dataset_sizes, std::string_view prefix,
                         const file_ops& ops = real_file_ops(),
                         progress_registry& display = process_progress_registry());

}  // namespace blendindex
