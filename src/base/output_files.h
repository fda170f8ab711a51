// Creating, replacing and removing output files, and syncing the names in their directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/file_ops.h"
#include "base/io_status.h"

namespace blendindex {

// Creates or truncates path for writing (close-on-exec, mode 0666 under the umask) and stores its
// descriptor in fd. The descriptor is never 0, 1 or 2, so that a host which closed one of its
// standard streams does not get an output file written through that stream.
io_status create_output_file(const std::string& path, const file_ops& ops, int& fd);

// Removes path; a path that does not exist counts as removed.
io_status remove_if_present(const std::string& path, const file_ops& ops);

// Waits until the names in the directory of path are on the disk (fsync of the directory), so
// that a rename into it survives a power loss. A directory that cannot be synced (EINVAL) counts
// as synced.
io_status sync_directory_of(const std::string& path, const file_ops& ops);

// One output file while it is written. Truncating a file that other processes have mapped would
// kill them (SIGBUS) at their next read, so a path that names an existing regular file is written
// under a temporary name in the same directory and renamed over the old file once complete: the
// readers keep the old file. Any other path (a missing file, a symbolic link, a device, a pipe) is
// opened in place, so that a link to another disk or to /dev/null keeps working; so is a path
// whose temporary file cannot be created, as in a directory that only lets its files be written.
//
// The temporary name is ".tmp.", 8 random hexadecimal digits, "." and the file's own name, in the
// file's directory: hidden, unique among calls that race for the same name, and still
// ending in the file's suffix. It never outlives the object: a file that was not committed is
// renamed over its name all the same (keep_partial), so that what a failed call leaves stays the
// bytes written before the failure, or removed (remove_partial).
class output_file final {
  public:
    enum class placement { in_place_unless_regular, always_temporary };
    enum class if_abandoned { keep_partial, remove_partial };

    output_file(std::string path, placement where, if_abandoned abandoned, const file_ops& ops)
        : path_(std::move(path)), where_(where), abandoned_(abandoned), ops_(&ops) {}
    ~output_file();
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    // Creates the file, under its temporary name or in place, and stores its descriptor in fd
    // (never 0, 1 or 2; the caller owns it). Errors are those of creating the file in place.
    io_status create(int& fd);

    // Gives a file written under a temporary name its own name. A file written in place has it.
    io_status commit();

    // Whether the bytes go to a temporary name that commit() has yet to rename.
    bool pending_rename() const { return !temporary_.empty(); }

  private:
    io_status create_temporary(int& fd);

    std::string path_;
    placement where_;
    if_abandoned abandoned_;
    const file_ops* ops_;
    std::string temporary_;  // empty when written in place or once renamed
};

}  // namespace blendindex
