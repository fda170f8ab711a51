// Creating, replacing and removing output files, relative to the one descriptor of their
// directory, and syncing the names in it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/file_ops.h"
#include "base/io_status.h"
#include "base/slow_files.h"
#include "base/temporary_names.h"

namespace blendindex {

// The directory of a call's output files, opened once. Every file is created, renamed and removed
// through its descriptor, and the directory is synced through it, so that a directory that is
// removed, renamed or replaced while a call runs cannot leave some files in the old place and
// others in the new one.
//
// stop ends the waits of its files: the open of a FIFO that has no reader yet, and the writes of
// a FIFO, pipe or device whose reader stalls (slow_files.h). Its flags must outlive the object.
class output_directory final {
  public:
    // Not open yet; open() opens it.
    explicit output_directory(const file_ops& ops, stop_request stop = {})
        : ops_(&ops), stop_(stop) {}
    ~output_directory();
    output_directory(const output_directory&) = delete;
    output_directory& operator=(const output_directory&) = delete;

    // Opens the directory in which path names a file: the part before its last '/', "/" for a
    // name right below the root, "." for a path without a '/'.
    io_status open(std::string_view path);

    int fd() const { return fd_; }
    const file_ops& ops() const { return *ops_; }
    const stop_request& stop() const { return stop_; }

    // Removes name; a name that does not exist counts as removed.
    io_status remove_if_present(const std::string& name) const;
    // Waits until the names in the directory are on the disk (fsync), so that a rename into it
    // survives a power loss. A directory that cannot be synced (EINVAL) counts as synced.
    io_status sync() const;

    // What name is, following a symbolic link at it or not (link).
    enum class entry { missing, regular, fifo_or_device, link, other };
    entry what_is(const std::string& name, bool follow_links) const;

    // Removes the hidden temporaries that earlier calls of the given names left behind when they
    // were killed (temporary_names.h), and nothing else.
    void remove_abandoned_temporaries(std::span<const std::string> names) const;

  private:
    const file_ops* ops_;
    stop_request stop_;
    int fd_ = -1;
};

// The name of the file that path names: what follows its last '/'.
std::string_view file_name_of(std::string_view path);

// One output file while it is written. Truncating a file that other processes have mapped would
// kill them (SIGBUS) at their next read, so a name that holds an existing regular file is written
// under a temporary name in the same directory and renamed over the old file once complete: the
// readers keep the old file. A symbolic link that leads to a regular file is kept: the temporary
// is written beside the file it leads to, in that file's directory, and renamed over that file.
// Any other name (a missing file, a link to a device or to nothing, a pipe) is opened in place,
// so that a link to /dev/null keeps working; so is a name whose temporary file cannot be created,
// as in a directory that only lets its files be written.
//
// The temporary name (temporary_names.h) holds the name it replaces and 8 random hexadecimal
// digits, in the directory of the file it replaces. It never outlives the object: a file that was
// not committed is renamed over its name all the same (keep_partial), so that what a failed call
// leaves stays the bytes written before the failure, or removed (remove_partial).
//
// Every descriptor it hands out is close-on-exec, opened with mode 0666 under the umask, and never
// 0, 1 or 2, so that a host which closed one of its standard streams does not get an output file
// written through that stream. The open never waits for a FIFO's reader: it is retried in slices
// until one comes or the directory's stop is raised (io_status::cancelled()), and a descriptor
// that is no regular file stays non-blocking, for writes that wait in slices as well.
class output_file final {
  public:
    enum class placement { in_place_unless_regular, always_temporary };
    enum class if_abandoned { keep_partial, remove_partial };

    // directory must outlive the object.
    output_file(const output_directory& directory, std::string name, placement where,
                if_abandoned abandoned)
        : directory_(&directory), name_(std::move(name)), where_(where), abandoned_(abandoned) {}
    ~output_file();
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    // Creates the file, under its temporary name or in place, and stores its descriptor in fd
    // (the caller owns it). Errors are those of creating the file in place.
    io_status create(int& fd);

    // Gives a file written under a temporary name its own name. A file written in place has it.
    io_status commit();

    // Whether the bytes go to a temporary name that commit() has yet to rename.
    bool pending_rename() const { return !temporary_.empty(); }

  private:
    // Writes under a temporary name beside the file that replaces, in its own directory.
    io_status create_temporary(const output_directory& directory, std::string replaced, int& fd);
    // Where the temporary is renamed to: name_ in directory_, or the file that a link at name_
    // leads to.
    const output_directory& replaced_directory() const {
        return link_directory_ ? *link_directory_ : *directory_;
    }

    const output_directory* directory_;
    std::string name_;
    placement where_;
    if_abandoned abandoned_;
    std::optional<output_directory> link_directory_;  // the directory of a link's file
    std::string replaced_;   // the name in replaced_directory() that the temporary replaces
    std::string temporary_;  // empty when written in place or once renamed
};

// Creates or truncates name in directory for writing, as output_file does in place.
io_status create_output_file(const output_directory& directory, const std::string& name, int& fd);

}  // namespace blendindex
