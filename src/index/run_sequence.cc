#include "index/run_sequence.h"

#include <cerrno>
#include <new>
#include <optional>
#include <string>

#include "base/buffered_writer.h"
#include "base/file_reservation.h"
#include "base/output_files.h"
#include "base/step_messages.h"
#include "base/write_signals.h"
#include "format/index_format.h"
#include "index/blend_description.h"
#include "index/index_reuse.h"
#include "index/index_writer_thread.h"
#include "index/json_writer.h"
#include "index/sliced_draw.h"
#include "order/draw_records.h"
#include "order/selection.h"
#include "progress/progress_bar.h"

namespace blendindex {
namespace {

using step_result = std::optional<failure>;

failure cancelled_failure() {
    return failure{failure_kind::cancelled, step_messages::build,
                   io_status::cancelled().description()};
}

// A wait on a file that the cancel flag ended is the build's cancellation, whichever step waited.
failure os_failure(std::string_view step, io_status status) {
    if (status.is_cancelled()) return cancelled_failure();
    return io_failure(step, status);
}

// The JSON writing, the final write-out and the sync all count: a file whose tail never reached
// the disk is as incomplete as one whose writing failed halfway.
template <typename WriteJson>
io_status write_json_file(int fd, const output_directory& directory, WriteJson&& write_json) {
    buffered_writer out(fd, directory.ops());
    out.watch(directory.stop());
    io_status status = write_json(out);
    if (status.ok()) status = out.sync();
    const io_status closed = out.close();
    return status.ok() ? closed : status;
}

// The names of a call's files in their directory.
struct output_names final {
    std::string input;
    std::string index;
    std::string meta;
    std::string blend;

    explicit output_names(const output_paths& paths)
        : input(file_name_of(paths.input)),
          index(file_name_of(paths.index)),
          meta(file_name_of(paths.meta)),
          blend(file_name_of(paths.blend)) {}
};

step_result write_input_file(const output_directory& directory, const output_names& names,
                             std::span<const std::uint64_t> sizes) {
    output_file file(directory, names.input, output_file::placement::in_place_unless_regular,
                     output_file::if_abandoned::keep_partial);
    int fd = -1;
    if (io_status status = file.create(fd); !status.ok()) {
        return os_failure(step_messages::create_input, status);
    }
    io_status status = write_json_file(
        fd, directory, [&](buffered_writer& out) { return write_json_uint_array(out, sizes); });
    if (status.ok()) status = file.commit();
    if (!status.ok()) return os_failure(step_messages::write_input, status);
    return std::nullopt;
}

// The description of a weighted or upsampled blend is named before the meta file, so that a meta
// file never stands beside an index whose blend is not on the disk; it is never seen half written.
step_result write_blend_file(const output_directory& directory, const output_names& names,
                             std::string_view description) {
    output_file file(directory, names.blend, output_file::placement::always_temporary,
                     output_file::if_abandoned::remove_partial);
    int fd = -1;
    io_status status = file.create(fd);
    if (status.ok()) {
        status = write_json_file(fd, directory,
                                 [&](buffered_writer& out) { return out.append(description); });
    }
    if (status.ok()) status = file.commit();
    if (!status.ok()) return os_failure(step_messages::write_blend, status);
    return std::nullopt;
}

// A pipe or a device at the meta name is where the caller wants the meta file to go: it holds no
// stale meta file, and the meta file is written through it like the other two files.
bool meta_goes_through(const output_directory& directory, const output_names& names) {
    return directory.what_is(names.meta, true) == output_directory::entry::fifo_or_device;
}

// Removes a file that an earlier call left. A name that cannot be looked up at all (it is too
// long, say) holds nothing to remove; the creation of the input file that follows says why the
// prefix cannot be used.
io_status remove_stale(const output_directory& directory, const std::string& name) {
    const io_status status = directory.remove_if_present(name);
    if (!status.ok() && directory.what_is(name, false) == output_directory::entry::missing) {
        return io_status::success();
    }
    return status;
}

failure allocation_failure(int error_number) {
    return failure{failure_kind::out_of_memory, step_messages::allocate,
                   io_status::from_errno(error_number).description(), error_number};
}

// Draws every record into the index, on this thread or through a writer thread, which also makes
// what is pending of the index's reservation. The bar is left open when a write fails or the
// build is cancelled, so that the failure's report comes before its final line.
step_result draw_all_records(proportional_selection& selection, progress_bar& progress,
                             buffered_writer& index, file_reservation& reservation,
                             bool writer_thread) {
    io_status status = io_status::success();
    if (writer_thread) {
        index_writer_thread writer(index, &reservation);
        status =
            selection.visit([&](auto& strategy) { return draw_into(strategy, progress, writer); });
        // A cancelled build writes no more: the writer's destructor drops what is queued.
        if (status.ok() && !progress.stopped()) status = writer.finish();
    } else {
        status = selection.visit(
            [&](auto& strategy) { return draw_records(strategy, progress, index); });
    }
    if (!status.ok()) {
        return os_failure(
            reservation.failed() ? step_messages::create_index : step_messages::write_index,
            status);
    }
    if (progress.stopped()) return cancelled_failure();
    progress.close();
    return std::nullopt;
}

// Draws every record into the index, a regular file, on threads threads, each a slice of its own;
// number_sampled receives each dataset's records. The bar is left open as draw_all_records leaves
// it.
step_result draw_records_in_slices(std::span<const std::uint64_t> counts, std::uint64_t total_count,
                                   unsigned threads, slice_writes writes, int index_fd,
                                   const file_ops& ops, progress_bar& progress,
                                   std::vector<std::uint64_t>& number_sampled) {
    const sliced_draw_result drawn = draw_in_slices(counts, total_count, threads, writes, index_fd,
                                                    ops, progress, number_sampled);
    switch (drawn.what) {
        case sliced_draw_result::fault::none:
            break;
        case sliced_draw_result::fault::write:
            return os_failure(step_messages::write_index, drawn.status);
        case sliced_draw_result::fault::memory:
            return allocation_failure(drawn.status.error_number());
    }
    if (progress.stopped()) return cancelled_failure();
    progress.close();
    return std::nullopt;
}

step_result verify_counts(std::span<const std::uint64_t> sizes,
                          std::span<const std::uint64_t> number_sampled,
                          std::uint64_t total_count) {
    std::uint64_t sum = 0;
    for (const std::uint64_t count : number_sampled) sum += count;
    if (sum != total_count) {
        return failure{failure_kind::count_mismatch,
                       "assertion failed: total_count == sum of number_sampled",
                       "total_count is " + std::to_string(total_count) +
                           ", the counters add up to " + std::to_string(sum)};
    }
    for (std::size_t d = 0; d < sizes.size(); ++d) {
        if (sizes[d] != number_sampled[d]) {
            return failure{failure_kind::count_mismatch,
                           "assertion failed: dataset_sizes[d] == number_sampled[d]",
                           "dataset " + std::to_string(d) + ": left " + std::to_string(sizes[d]) +
                               ", right " + std::to_string(number_sampled[d])};
        }
    }
    return std::nullopt;
}

// A meta file that could not be written whole is removed, so that its presence always marks a
// complete index.
step_result write_meta_file(const output_directory& directory, const output_names& names,
                            std::uint64_t total_count) {
    // Written under a temporary name, so that the meta file never exists with less than its
    // whole content; a pipe or device at its name is written in place.
    const bool through = meta_goes_through(directory, names);
    output_file file(directory, names.meta,
                     through ? output_file::placement::in_place_unless_regular
                             : output_file::placement::always_temporary,
                     output_file::if_abandoned::remove_partial);
    int fd = -1;
    if (io_status status = file.create(fd); !status.ok()) {
        return os_failure(step_messages::create_meta, status);
    }
    io_status status = write_json_file(fd, directory, [&](buffered_writer& out) {
        return write_json_index_meta(out, total_count);
    });
    // The directory is synced before the rename as well: the removal of a stale meta file and
    // the renames of the input, blend and index files over older ones must reach the disk before
    // the new meta file's name can, also on a file system that does not keep a directory's
    // changes in order. The rename itself is on the disk once the directory is synced again;
    // until then a power loss may take the meta file away, which leaves an index without one,
    // never one that lies.
    if (status.ok()) status = directory.sync();
    if (status.ok()) status = file.commit();
    if (status.ok()) status = directory.sync();
    if (!status.ok()) {
        if (!through) (void)directory.remove_if_present(names.meta);
        return os_failure(step_messages::write_meta, status);
    }
    return std::nullopt;
}

// The records of an index of counts, or the failure of an index that cannot exist, found before a
// single byte of it fills a disk.
step_result count_records(std::span<const std::uint64_t> counts, std::uint64_t& total_count) {
    const std::optional<std::uint64_t> total = checked_total_count(counts);
    if (!total) {
        return failure{failure_kind::too_large, step_messages::count_total,
                       "the dataset sizes add up to more than 18446744073709551615 samples"};
    }
    if (*total > max_total_count) {
        return failure{
            failure_kind::too_large, step_messages::count_total,
            std::to_string(*total) + " samples need more than 18446744073709551615 bytes of index"};
    }
    total_count = *total;
    return std::nullopt;
}

// The steps after the arguments have been checked; refused, when set, is why they make no index,
// returned once the stale meta file is gone. progress is opened just before the loop and is still
// open when a failure ends the loop.
step_result write_index(const output_directory& directory, const output_names& names,
                        std::span<const std::uint64_t> counts, std::uint64_t total_count,
                        std::string_view description, step_result refused, bool writer_thread,
                        unsigned threads, const build_hooks& hooks,
                        std::optional<progress_bar>& progress) {
    // The meta file marks a complete index, so one left by an earlier call must not survive a
    // call that fails; nor may a blend description speak for an index it no longer belongs to.
    if (!meta_goes_through(directory, names)) {
        if (io_status status = remove_stale(directory, names.meta); !status.ok()) {
            return os_failure(step_messages::remove_stale_meta, status);
        }
    }
    if (io_status status = remove_stale(directory, names.blend); !status.ok()) {
        return os_failure(step_messages::remove_stale_blend, status);
    }
    // Earlier calls that were killed left their temporaries behind; they are nobody's now.
    const std::string own_names[] = {names.input, names.index, names.meta, names.blend};
    directory.remove_abandoned_temporaries(own_names);

    if (refused) return refused;

    if (step_result failed = write_input_file(directory, names, counts)) return failed;
    if (!description.empty()) {
        if (step_result failed = write_blend_file(directory, names, description)) return failed;
    }

    // Slices are drawn through cursors of their own, which need no selection here; a selection
    // is made for one stream, also when the index turns out to be no regular file.
    const bool may_slice =
        threads > 1 && directory.ops().pwrite != nullptr && slices_pay_off(counts);
    std::optional<proportional_selection> selection;
    const auto make_selection = [&]() -> step_result {
        try {
            selection.emplace(counts);
        } catch (const std::bad_alloc&) {
            return allocation_failure(ENOMEM);
        }
        return std::nullopt;
    };
    if (!may_slice) {
        if (step_result failed = make_selection()) return failed;
    }

    // Declared before its writer, so that a failed call closes the file before its bytes take the
    // index's name; the reservation after it, so that the file is trimmed while still open.
    output_file index_file(directory, names.index, output_file::placement::in_place_unless_regular,
                           output_file::if_abandoned::keep_partial);
    int index_fd = -1;
    if (io_status status = index_file.create(index_fd); !status.ok()) {
        return os_failure(step_messages::create_index, status);
    }
    buffered_writer index(index_fd, directory.ops());
    index.watch(directory.stop());
    // A pipe or a FIFO takes its records in order, as one stream.
    const bool sliced = may_slice && index.writes_regular_file();
    if (!sliced && !selection) {
        if (step_result failed = make_selection()) return failed;
    }
    // An index that its file system cannot hold fails at once, in either mode, before anything is
    // reserved. Then the whole length of an index that is a regular file is reserved, so that a
    // build that still cannot fit fails at the start rather than after filling the disk: here
    // before the first record (also for the threads of slices), or by the writer thread, which
    // reserves it a part at a time while the loop draws. Slices on a file system where reserving
    // allocates the pages (tmpfs) reserve nothing: the reservation would cost the writes' own
    // allocation again, on one thread, and only a file system filled by others after the check
    // could still fail them, which trims the index to its leading records.
    file_reservation reservation(index_fd, directory.ops());
    if (io_status status = reservation.plan(total_count * record_size); !status.ok()) {
        return os_failure(step_messages::create_index, status);
    }
    const bool reserved_up_front = sliced ? !reservation.allocates_pages() : !writer_thread;
    if (reserved_up_front) {
        if (io_status status = reservation.reserve_all(); !status.ok()) {
            return os_failure(step_messages::create_index, status);
        }
    }

    progress.emplace(total_count, hooks.progress, hooks.cancel);
    std::vector<std::uint64_t> sliced_number_sampled;
    if (step_result failed =
            sliced ? draw_records_in_slices(counts, total_count, threads,
                                            reservation.allocates_pages() ? slice_writes::in_turns
                                                                          : slice_writes::at_once,
                                            index_fd, directory.ops(), *progress,
                                            sliced_number_sampled)
                   : draw_all_records(*selection, *progress, index, reservation, writer_thread)) {
        return failed;
    }
    if (step_result failed = verify_counts(
            counts, sliced ? sliced_number_sampled : selection->number_sampled(), total_count)) {
        return failed;
    }
    // The index must be on the disk whole before the meta file vouches for it, also across a
    // power loss; closing reports what the system could not write back.
    if (io_status status = index.sync(); !status.ok()) {
        return os_failure(step_messages::flush_index, status);
    }
    reservation.complete();
    if (io_status status = index.close(); !status.ok()) {
        return os_failure(step_messages::flush_index, status);
    }
    if (io_status status = index_file.commit(); !status.ok()) {
        return os_failure(step_messages::flush_index, status);
    }
    return write_meta_file(directory, names, total_count);
}

step_result run_steps(const build_request& request, const build_hooks& hooks, const file_ops& ops,
                      std::optional<progress_bar>& progress) {
    // Everything that can be wrong with the arguments is found before any file is touched.
    const std::optional<output_paths> paths = make_output_paths(request.prefix);
    if (!paths) {
        return failure{failure_kind::invalid_argument, step_messages::create_input,
                       "the output prefix contains a zero byte"};
    }
    std::vector<std::uint64_t> counts;
    std::string description;
    if (std::optional<failure> error =
            plan_blend(request.dataset_sizes, request.blend, counts, description)) {
        return in_step(step_messages::plan_counts, std::move(*error));
    }
    std::uint64_t total_count = 0;
    step_result refused = count_records(counts, total_count);
    if (refused && !request.refusal_removes_meta) return refused;
    // A directory that cannot be opened is one where the input file cannot be created.
    output_directory directory(ops, stop_request{hooks.cancel});
    if (io_status status = directory.open(paths->input); !status.ok()) {
        return os_failure(step_messages::create_input, status);
    }
    // Held until the call returns, so that another reuse build of the prefix finds either this
    // build's complete index or none.
    prefix_lock lock;
    if (request.reuse) {
        if (step_result failed = lock.acquire(request.prefix, hooks.cancel, hooks.lock_wait)) {
            return failed;
        }
        if (holds_index(request.prefix, counts, description)) {
            if (hooks.reused != nullptr) *hooks.reused = true;
            return std::nullopt;
        }
    }
    return write_index(directory, output_names(*paths), counts, total_count, description,
                       std::move(refused), request.writer_thread, request.threads, hooks, progress);
}

}  // namespace

std::optional<failure> build_blended_index(const build_request& request, const build_hooks& hooks,
                                           const file_ops& ops) {
    // Any of the files may be a pipe, and a reader that leaves must not kill the host; nor may a
    // file size limit. Each write of the call fails with EPIPE or EFBIG instead, which ends the
    // call like any failed write.
    write_signal_guard guard;
    std::optional<progress_bar> progress;
    std::optional<failure> failed = run_steps(request, hooks, ops, progress);
    if (failed) {
        guard.note_failed_write(failed->error_number);
        if (hooks.report) hooks.report(*failed);
    }
    if (progress) progress->close();
    return failed;
}

}  // namespace blendindex
