// `build --reuse` for as long as the library's build does not take the lock itself: finding that
// a prefix already names the index a build would write, through the library's checked open, and
// the lock that makes builders of one prefix take turns.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "blendindex.h"

namespace blendindex::tool {

// PREFIX.lock
inline constexpr std::string_view lock_suffix = ".lock";

// Whether prefix names a complete index that a build of sizes with these options would write:
// the library opens and checks it, and its counts, its kind of blend and the blend's sizes,
// weights, samples or epochs are those of the build. counts are what the build's blend makes of
// the sizes. Anything that cannot be opened counts as incomplete.
bool is_complete_index(const std::string& prefix, std::span<const std::uint64_t> sizes,
                       std::span<const std::uint64_t> counts,
                       const blendindex_build_options& options);

// An exclusive flock on PREFIX.lock, held while the object lives. The file is created when missing
// (mode 0666 under the umask) and never removed: a process that has just opened it would otherwise
// lock a file that no longer has the name, beside a newcomer that locks a new one.
class prefix_lock final {
  public:
    prefix_lock() = default;
    ~prefix_lock();
    prefix_lock(const prefix_lock&) = delete;
    prefix_lock& operator=(const prefix_lock&) = delete;

    enum class outcome { locked, interrupted, failed };

    // Opens the lock file of prefix and takes the lock; when another holds it, calls waiting once
    // and then waits. A signal that sets *cancel (which may be null) ends the wait: interrupted.
    // On failed, error says what went wrong ("PREFIX.lock: cannot open the lock file: Permission
    // denied (os error 13)").
    outcome acquire(const std::string& prefix, const int* cancel,
                    const std::function<void()>& waiting, std::string& error);

  private:
    int fd_ = -1;
};

}  // namespace blendindex::tool
