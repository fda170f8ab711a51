// Holding off SIGPIPE in the calling thread while it writes to files and streams that may be
// pipes whose reader has gone away.
#pragma once

#include <signal.h>

namespace blendindex {

// Blocks SIGPIPE in this thread for its lifetime, so that a write to a pipe without a reader
// fails with EPIPE instead of killing the host. When it ends, a SIGPIPE that a write of this
// thread raised meanwhile is taken off the pending set before the old mask comes back, so the
// process-wide disposition is never touched and never acts; one that was pending before the guard
// began belongs to someone else and stays. Guards nest: an inner one finds the signal blocked
// already and leaves the rest to the outer one.
class sigpipe_guard final {
  public:
    sigpipe_guard() noexcept;
    ~sigpipe_guard();
    sigpipe_guard(const sigpipe_guard&) = delete;
    sigpipe_guard& operator=(const sigpipe_guard&) = delete;

    // Tells the guard that a write of this thread failed with EPIPE, and so raised a SIGPIPE that
    // is to be discarded.
    void note_broken_pipe() noexcept { raised_ = true; }

  private:
    sigset_t pipe_only_;
    sigset_t saved_mask_;
    bool was_pending_ = false;
    bool raised_ = false;
};

}  // namespace blendindex
