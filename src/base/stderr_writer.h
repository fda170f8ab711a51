// Unbuffered writes to standard error, shared by the failure report and the progress display.
#pragma once

#include <sys/uio.h>

#include <span>
#include <string_view>

#include "base/io_status.h"

namespace blendindex {

// Writes every byte of pieces, in order, to standard error. A write that takes only part of the
// bytes is continued, one interrupted before taking anything is repeated, and one that takes
// nothing fails with io_status::write_zero(). A closed standard error (EBADF) counts as written.
//
// A reader that has gone away must not kill the host: SIGPIPE is blocked in the calling thread
// for the duration of the writes, one that the writes raised is discarded, and the thread's mask
// is restored, so such a write fails with EPIPE instead (a write_signal_guard of its own, which nests
// inside the guard of a whole call). The iovec array is modified.
io_status write_stderr(std::span<iovec> pieces) noexcept;
io_status write_stderr(std::string_view bytes) noexcept;

}  // namespace blendindex
