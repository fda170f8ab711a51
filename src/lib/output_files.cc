/*
 * Creates and removes files through the given file_ops, turning errno into an io_status.
 */
#include "lib/output_files.h"

#include <fcntl.h>

#include <cerrno>

namespace blendindex {

io_status create_output_file(const std::string& path, const file_ops& ops, int& fd) {
    fd = ops.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return io_status::from_errno(errno);
    if (fd > 2) return io_status::success();
    // Takes the lowest free descriptor from 3 up. Its errno is saved at once, since closing the
    // old descriptor may overwrite it.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int saved_errno = errno;
    ops.close(fd);
    fd = moved;
    return moved < 0 ? io_status::from_errno(saved_errno) : io_status::success();
}

io_status remove_if_present(const std::string& path, const file_ops& ops) {
    if (ops.unlink(path.c_str()) == 0 || errno == ENOENT) return io_status::success();
    return io_status::from_errno(errno);
}

}  // namespace blendindex
