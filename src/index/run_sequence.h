// The whole build of one blended index, step by step.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/diagnostics.h"
#include "base/file_ops.h"
#include "order/blend_counts.h"
#include "progress/progress_sink.h"

namespace blendindex {

// What to build: the datasets' sizes, the blend of them, and the prefix of the files.
struct build_request final {
    std::span<const std::uint64_t> dataset_sizes;
    std::string_view prefix;
    blend_spec blend;
    // Whether a thread of its own writes the index while the calling thread draws.
    bool writer_thread = false;
    // Whether the build takes PREFIX.lock for the whole call and keeps an index that is exactly
    // what it would write (index_reuse.h).
    bool reuse = false;
    // Whether arguments that make no index still remove the prefix's meta file, as `sample` has
    // always done, so that its failed call never leaves one; otherwise they fail before any file
    // of the prefix is touched.
    bool refusal_removes_meta = false;
};

// Where the build's progress and its failure go.
struct build_hooks final {
    progress_sink& progress;
    // Read at every check of the progress; a non-zero value cancels the build. May be null.
    const int* cancel = nullptr;
    // Called with the failure that ends the build, once, where its report must come: a failure
    // inside the loop comes before the progress bar's final line. May be empty.
    std::function<void(const failure&)> report = {};
    // Called once when a reuse build finds PREFIX.lock held by another and starts to wait for it.
    // May be empty.
    std::function<void()> lock_wait = {};
    // When not null, set to whether a reuse build kept the index that was there.
    bool* reused = nullptr;
};

// Writes PREFIX.input.json, PREFIX.blend.json for a weighted or upsampled blend, PREFIX.bin and,
// once every record is written and checked, PREFIX.meta.json; returns the failure that ended the
// build, or nullopt when the index is complete. Arguments that make no index (a blend that cannot
// be planned, more records than an index file holds) fail before any file of the prefix is
// touched, unless request.refusal_removes_meta asks for the meta file's removal first. A reuse
// build locks PREFIX.lock first and, when the prefix holds exactly the index it would write,
// keeps it and writes nothing. The
// input, blend and index files are on the disk before the meta file is named, and the meta file's
// name is on the disk when the call returns. SIGPIPE and SIGXFSZ are held off in the calling
// thread for the whole call, so any of the files may be a pipe whose reader leaves, or meet a file
// size limit. A failed build leaves no meta file. What the steps cannot turn into a failure
// (std::bad_alloc from building a path, a diagnostic or a progress line, or whatever the seams
// throw) is thrown, with every file closed and the progress bar gone from its sink.
std::optional<failure> build_blended_index(const build_request& request, const build_hooks& hooks,
                                           const file_ops& ops = real_file_ops());

}  // namespace blendindex
