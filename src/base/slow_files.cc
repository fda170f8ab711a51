#include "base/slow_files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>

namespace blendindex {

bool is_regular_descriptor(int fd) {
    struct stat info;
    return ::fstat(fd, &info) != 0 || S_ISREG(info.st_mode);
}

void make_writes_sliced(int fd) {
    if (is_regular_descriptor(fd)) return;
    // The descriptor is the call's own open file description (every output file is opened by the
    // call), so the flag touches no other process's descriptor of the same pipe or terminal.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

io_status write_wait(int fd, const stop_request& stop) {
    for (;;) {
        if (stop.raised()) return io_status::cancelled();
        pollfd wanted{fd, POLLOUT, 0};
        const int ready = ::poll(&wanted, 1, wait_slice_ms);
        if (ready > 0) return io_status::success();
        if (ready < 0 && errno != EINTR) return io_status::from_errno(errno);
    }
}

io_status sleep_slice(const stop_request& stop) {
    if (stop.raised()) return io_status::cancelled();
    (void)::poll(nullptr, 0, wait_slice_ms);
    return stop.raised() ? io_status::cancelled() : io_status::success();
}

}  // namespace blendindex
