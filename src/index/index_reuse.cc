/*
 * Tests whether an index on disk equals what a build would write, and makes builders take turns
 * through a polled file lock. The test regenerates the expected JSON texts and compares bytes, so
 * equal numbers with different spacing count as a mismatch. The two parts share no state: a caller
 * that needs the answer to hold against other builders must acquire the lock first and keep the
 * object alive.
 */
#include "index/index_reuse.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/io_status.h"
#include "base/step_messages.h"
#include "format/index_format.h"
#include "index/index_files.h"
#include "index/json_writer.h"

namespace blendindex {
namespace {

// Short enough that a cancelled wait ends at once to a person, long enough to cost nothing.
constexpr long lock_poll_ns = 10'000'000;

failure lock_failure(failure_kind kind, std::string cause, int error_number = 0) {
    return failure{kind, step_messages::lock, std::move(cause), error_number};
}

bool cancelled(const int* cancel) {
    return cancel != nullptr && __atomic_load_n(cancel, __ATOMIC_RELAXED) != 0;
}

}  // namespace

bool holds_index(std::string_view prefix, std::span<const std::uint64_t> counts,
                 std::string_view description) {
    opened_index index;
    index_texts texts;
    if (open_index(prefix, index, {}, &texts)) return false;
    // The last condition ties kind to description: a plain index matches only an empty one, any
    // other kind only a non-empty one.
    return texts.meta == json_index_meta_text(index.total_count) &&
           texts.input == json_uint_array_text(counts) && texts.blend == description &&
           (index.blend == blend_spec::kind::plain) == description.empty();
}

prefix_lock::~prefix_lock() {
    // Closing the last descriptor of the open file releases the lock.
    if (fd_ >= 0) ::close(fd_);
}

std::optional<failure> prefix_lock::acquire(std::string_view prefix, const int* cancel,
                                            const std::function<void()>& waiting) {
    const std::string path = std::string(prefix) + std::string(lock_suffix);
    // A descriptor left by an earlier cancelled or failed call is reused without looking at
    // prefix, so one object must stay with one prefix.
    if (fd_ < 0) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            const int error = errno;
            return lock_failure(failure_kind::io_error,
                                path + ": cannot open the lock file: " + os_error_text(error),
                                error);
        }
    }
    bool told = false;
    for (;;) {
        // The lock is tried before the flag is read, so a free lock is taken even when cancel is
        // already set.
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return std::nullopt;
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EWOULDBLOCK) {
            return lock_failure(failure_kind::io_error,
                                path + ": cannot lock it: " + os_error_text(error), error);
        }
        if (cancelled(cancel)) {
            return lock_failure(failure_kind::cancelled, "cancelled while waiting for " + path);
        }
        if (!told) {
            told = true;
            if (waiting) waiting();
        }
        // 10,000,000 ns is 10 ms; a signal that cuts the sleep short only brings the next try
        // forward.
        const timespec pause{0, lock_poll_ns};
        ::nanosleep(&pause, nullptr);
    }
}

}  // namespace blendindex
