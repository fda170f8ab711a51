// Waiting on files that may block for as long as someone else pleases: a FIFO whose reader stops
// reading or has yet to come, a pipe, a terminal. Such a wait is cut into slices, and between two
// slices the caller's request to stop is read, so that a signal ends a build within a slice
// whatever the file waits on. Regular files never wait like this, and take none of it.
#pragma once

#include <atomic>

#include "base/io_status.h"

namespace blendindex {

// Who may ask a wait to end: the host, through its cancel flag (an int that a signal handler or
// another thread sets, read atomically), and the owner of a writer thread that ends the thread.
// Either may be null.
struct stop_request final {
    const int* cancel = nullptr;
    const std::atomic<bool>* abandon = nullptr;

    bool raised() const {
        return (cancel != nullptr && __atomic_load_n(cancel, __ATOMIC_RELAXED) != 0) ||
               (abandon != nullptr && abandon->load(std::memory_order_relaxed));
    }
};

// The longest slice of a wait: a stop is noticed this many milliseconds after it is asked for at
// the latest, and an idle wait wakes at most this often.
inline constexpr int wait_slice_ms = 20;

// Whether fd is a regular file (or cannot be told apart from one), which never waits for a peer.
bool is_regular_descriptor(int fd);

// Makes a descriptor that is not a regular file non-blocking, so that its writes return EAGAIN
// where they would wait and write_wait() waits in slices instead. A regular file, or a descriptor
// that cannot be changed, is left as it is and written as before.
void make_writes_sliced(int fd);

// Waits until fd takes more bytes (or has an error or hang-up that the next write reports), or
// until stop is raised: io_status::cancelled() then.
io_status write_wait(int fd, const stop_request& stop);

// Waits one slice, or returns io_status::cancelled() when stop is raised: for a retry loop.
io_status sleep_slice(const stop_request& stop);

}  // namespace blendindex
