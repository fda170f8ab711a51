// `build --reuse`: finding that a prefix already names the index a build would write, and the
// lock that makes builders of one prefix take turns.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace blendindex::tool {

// PREFIX.lock
inline constexpr std::string_view lock_suffix = ".lock";

// Whether prefix names a complete index of these counts: a valid meta file, PREFIX.input.json
// holding exactly the JSON a build of the counts writes, PREFIX.bin of 16 bytes per record and,
// for a blend, PREFIX.blend.json holding exactly description; for a plain build (an empty
// description) no PREFIX.blend.json at all. Anything it cannot read counts as incomplete.
bool is_complete_index(const std::string& prefix, std::span<const std::uint64_t> counts,
                       std::string_view description);

// An exclusive flock on PREFIX.lock, held while the object lives. The file is created when missing
// (mode 0666 under the umask) and never removed: a process that has just opened it would
// otherwise lock a file that no longer has the name, beside a newcomer that locks a new one.
// The Python package locks the same file in the same way.
class prefix_lock final {
  public:
    prefix_lock() = default;
    ~prefix_lock();
    prefix_lock(const prefix_lock&) = delete;
    prefix_lock& operator=(const prefix_lock&) = delete;

    enum class outcome { locked, interrupted, failed };

    // Opens the lock file of prefix and waits for the lock. A signal that sets *cancel (which may
    // be null) ends the wait: interrupted. On failed, error says what went wrong
    // ("PREFIX.lock: cannot open the lock file: Permission denied (os error 13)").
    outcome acquire(const std::string& prefix, const int* cancel, std::string& error);

  private:
    int fd_ = -1;
};

}  // namespace blendindex::tool
