#include "lib/run_sequence.h"

#include <cerrno>
#include <new>
#include <optional>
#include <string>

#include "base/buffered_writer.h"
#include "base/diagnostics.h"
#include "base/sigpipe_guard.h"
#include "lib/draw_records.h"
#include "lib/json_writer.h"
#include "lib/output_files.h"
#include "lib/selection.h"
#include "progress/progress_bar.h"

namespace blendindex {
namespace {

constexpr std::string_view input_create_message =
    "Failed to create blended data set index input.json file.";
constexpr std::string_view input_write_message =
    "Failed to write to blended data set index input.json file.";
constexpr std::string_view total_message = "Failed to count blended data set index samples.";
constexpr std::string_view allocate_message = "Failed to allocate blended data set index counters.";
constexpr std::string_view index_create_message =
    "Failed to create blended data set index bin file.";
constexpr std::string_view record_write_message =
    "Failed to write blended data set index bin file.";
constexpr std::string_view index_flush_message = "Failed to flush blended data set index bin file.";
constexpr std::string_view meta_create_message = "Failed to create blended data set meta.json file";
constexpr std::string_view meta_write_message = "Failed to write blended data set meta.json file";

using step_result = std::optional<failure>;

failure os_failure(std::string_view message, io_status status) {
    return failure{message, status.description(), status.error_number() == EPIPE};
}

// The JSON writing, the final write-out and the sync all count: a file whose tail never reached
// the disk is as incomplete as one whose writing failed halfway.
template <typename WriteJson>
io_status write_json_file(int fd, const file_ops& ops, WriteJson&& write_json) {
    buffered_writer out(fd, ops);
    io_status status = write_json(out);
    if (status.ok()) status = out.sync();
    const io_status closed = out.close();
    return status.ok() ? closed : status;
}

step_result write_input_file(const output_paths& paths, std::span<const std::uint64_t> sizes,
                             const file_ops& ops) {
    output_file file(paths.input, output_file::placement::in_place_unless_regular,
                     output_file::if_abandoned::keep_partial, ops);
    int fd = -1;
    if (io_status status = file.create(fd); !status.ok()) {
        return os_failure(input_create_message, status);
    }
    io_status status = write_json_file(
        fd, ops, [&](buffered_writer& out) { return write_json_uint_array(out, sizes); });
    if (status.ok()) status = file.commit();
    if (!status.ok()) return os_failure(input_write_message, status);
    return std::nullopt;
}

// The progress line is open exactly while records are drawn. A failure inside the loop is
// reported here, before the line is closed, so that the final line follows the diagnostic.
step_result draw_all_records(proportional_selection& selection, std::uint64_t total_count,
                             buffered_writer& index, progress_registry& display) {
    progress_bar progress(total_count, display);
    const io_status status =
        selection.visit([&](auto& strategy) { return draw_records(strategy, progress, index); });
    if (!status.ok()) {
        failure failed = os_failure(record_write_message, status);
        report_failure(failed);
        progress.close();
        failed.reported = true;
        return failed;
    }
    progress.close();
    return std::nullopt;
}

step_result verify_counts(std::span<const std::uint64_t> sizes,
                          std::span<const std::uint64_t> number_sampled,
                          std::uint64_t total_count) {
    std::uint64_t sum = 0;
    for (const std::uint64_t count : number_sampled) sum += count;
    if (sum != total_count) {
        return failure{"assertion failed: total_count == sum of number_sampled",
                       "total_count is " + std::to_string(total_count) +
                           ", the counters add up to " + std::to_string(sum)};
    }
    for (std::size_t d = 0; d < sizes.size(); ++d) {
        if (sizes[d] != number_sampled[d]) {
            return failure{"assertion failed: dataset_sizes[d] == number_sampled[d]",
                           "dataset " + std::to_string(d) + ": left " + std::to_string(sizes[d]) +
                               ", right " + std::to_string(number_sampled[d])};
        }
    }
    return std::nullopt;
}

// A meta file that could not be written whole is removed, so that its presence always marks a
// complete index.
step_result write_meta_file(const output_paths& paths, std::uint64_t total_count,
                            const file_ops& ops) {
    // Written under a temporary name, so that the meta file never exists with less than its
    // whole content.
    output_file file(paths.meta, output_file::placement::always_temporary,
                     output_file::if_abandoned::remove_partial, ops);
    int fd = -1;
    if (io_status status = file.create(fd); !status.ok()) {
        return os_failure(meta_create_message, status);
    }
    io_status status = write_json_file(
        fd, ops, [&](buffered_writer& out) { return write_json_index_meta(out, total_count); });
    // The directory is synced before the rename as well: the removal of a stale meta file and
    // the renames of the input and index files over older ones must reach the disk before the new
    // meta file's name can, also on a file system that does not keep a directory's changes in
    // order. The rename itself is on the disk once the directory is synced again; until then a
    // power loss may take the meta file away, which leaves an index without one, never one that
    // lies.
    if (status.ok()) status = sync_directory_of(paths.meta, ops);
    if (status.ok()) status = file.commit();
    if (status.ok()) status = sync_directory_of(paths.meta, ops);
    if (!status.ok()) {
        (void)remove_if_present(paths.meta, ops);
        return os_failure(meta_write_message, status);
    }
    return std::nullopt;
}

step_result run_steps(std::span<const std::uint64_t> sizes, std::string_view prefix,
                      const file_ops& ops, progress_registry& display) {
    const std::optional<output_paths> paths = make_output_paths(prefix);
    if (!paths) return failure{input_create_message, "the output prefix contains a zero byte"};

    // The meta file marks a complete index, so one left by an earlier call must not survive a
    // call that fails.
    if (io_status status = remove_if_present(paths->meta, ops); !status.ok()) {
        return os_failure(input_create_message, status);
    }

    if (step_result failed = write_input_file(*paths, sizes, ops)) return failed;

    const std::optional<std::uint64_t> total_count = checked_total_count(sizes);
    if (!total_count) {
        return failure{total_message,
                       "the dataset sizes add up to more than 18446744073709551615 samples"};
    }
    std::optional<proportional_selection> selection;
    try {
        selection.emplace(sizes);
    } catch (const std::bad_alloc&) {
        return os_failure(allocate_message, io_status::from_errno(ENOMEM));
    }

    // Declared before its writer, so that a failed call closes the file before its bytes take the
    // index's name.
    output_file index_file(paths->index, output_file::placement::in_place_unless_regular,
                           output_file::if_abandoned::keep_partial, ops);
    int index_fd = -1;
    if (io_status status = index_file.create(index_fd); !status.ok()) {
        return os_failure(index_create_message, status);
    }
    buffered_writer index(index_fd, ops);

    if (step_result failed = draw_all_records(*selection, *total_count, index, display))
        return failed;
    if (step_result failed = verify_counts(sizes, selection->number_sampled(), *total_count)) {
        return failed;
    }
    // The index must be on the disk whole before the meta file vouches for it, also across a
    // power loss; closing reports what the system could not write back.
    if (io_status status = index.sync(); !status.ok()) {
        return os_failure(index_flush_message, status);
    }
    if (io_status status = index.close(); !status.ok()) {
        return os_failure(index_flush_message, status);
    }
    if (io_status status = index_file.commit(); !status.ok()) {
        return os_failure(index_flush_message, status);
    }
    return write_meta_file(*paths, *total_count, ops);
}

}  // namespace

bool build_blended_index(std::span<const std::uint64_t> dataset_sizes, std::string_view prefix,
                         const file_ops& ops, progress_registry& display) {
    // Any of the three files may be a pipe, and a reader that leaves must not kill the host: each
    // write of the call fails with EPIPE instead, which ends the call like any failed write.
    sigpipe_guard guard;
    const step_result failed = run_steps(dataset_sizes, prefix, ops, display);
    if (failed && failed->broken_pipe) guard.note_broken_pipe();
    if (failed && !failed->reported) report_failure(*failed);
    return !failed;
}

}  // namespace blendindex
