// A build that may keep the index it finds: the lock that makes builders of one prefix take turns,
// and the test of whether a prefix already holds exactly what a build would write.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/diagnostics.h"

namespace blendindex {

// Whether prefix holds the complete index that a build of counts writes, with description as its
// PREFIX.blend.json (empty: none, for a plain build): the files pass open_index, and the meta
// file, the input file and the description hold exactly the bytes the build would write (the
// index file's length is checked, not its records). Anything that cannot be read says no.
bool holds_index(std::string_view prefix, std::span<const std::uint64_t> counts,
                 std::string_view description);

// An exclusive flock on PREFIX.lock, held while the object lives. The file is created when missing
// (mode 0666 under the umask) and never removed: a process that has just opened it would otherwise
// lock a file that no longer has the name, beside a newcomer that locks a new one. It is opened
// read-only, which is enough for flock and lets users share a lock file that one of them made.
class prefix_lock final {
  public:
    prefix_lock() = default;
    ~prefix_lock();
    prefix_lock(const prefix_lock&) = delete;
    prefix_lock& operator=(const prefix_lock&) = delete;

    // Opens the lock file of prefix and takes the lock, trying again every few milliseconds while
    // another holds it, so that a cancel flag (read atomically; may be null) that becomes non-zero
    // ends the wait within a poll: a failure of kind cancelled. waiting, when set, is called once,
    // when the first try finds the lock held.
    std::optional<failure> acquire(std::string_view prefix, const int* cancel,
                                   const std::function<void()>& waiting);

  private:
    int fd_ = -1;
};

}  // namespace blendindex
