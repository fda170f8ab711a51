// Holding off the signals that a write raises, SIGPIPE (the reader of a pipe has gone away) and
// SIGXFSZ (the file would grow past the process's file size limit), in the calling thread while it
// writes to files and streams.
#pragma once

#include <signal.h>

namespace blendindex {

// Blocks SIGPIPE and SIGXFSZ in this thread for its lifetime, so that such a write fails with
// EPIPE or EFBIG instead of killing the host. When it ends, a signal that a write of this thread
// raised meanwhile is taken off the pending set before the old mask comes back, so the
// process-wide disposition is never touched and never acts; one that was pending before the guard
// began belongs to someone else and stays. Guards nest: an inner one finds the signals blocked
// already and leaves the rest to the outer one.
class write_signal_guard final {
  public:
    write_signal_guard() noexcept;
    ~write_signal_guard();
    write_signal_guard(const write_signal_guard&) = delete;
    write_signal_guard& operator=(const write_signal_guard&) = delete;

    // Tells the guard that a write of this thread failed with error_number; EPIPE and EFBIG mean
    // that it raised a SIGPIPE or a SIGXFSZ, which is to be discarded. Other numbers are ignored.
    void note_failed_write(int error_number) noexcept;

  private:
    struct held final {
        int signal;
        bool was_pending = false;
        bool raised = false;
    };
    sigset_t held_set_;
    sigset_t saved_mask_;
    held pipe_{SIGPIPE};
    held file_size_{SIGXFSZ};
};

}  // namespace blendindex
