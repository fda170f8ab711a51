#include "index_reuse.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "library_handles.h"
#include "system_error.h"

namespace blendindex::tool {
namespace {

bool same_values(const std::uint64_t* values, std::span<const std::uint64_t> expected) {
    return values != nullptr && std::equal(expected.begin(), expected.end(), values);
}

// Doubles compared bit for bit: the description keeps each weight's shortest round-trip text.
bool same_values(const double* values, const double* expected, std::size_t count) {
    return values != nullptr && expected != nullptr &&
           std::memcmp(values, expected, count * sizeof(double)) == 0;
}

}  // namespace

bool is_complete_index(const std::string& prefix, std::span<const std::uint64_t> sizes,
                       std::span<const std::uint64_t> counts,
                       const blendindex_build_options& options) {
    std::string unused;
    const index_handle index = open_index(prefix, unused);
    if (!index) return false;
    const blendindex_index* opened = index.get();
    if (blendindex_index_dataset_count(opened) != counts.size() ||
        blendindex_index_blend(opened) != options.blend ||
        !same_values(blendindex_index_counts(opened), counts) ||
        !same_values(blendindex_index_sizes(opened), sizes)) {
        return false;
    }
    switch (options.blend) {
        case BLENDINDEX_BLEND_WEIGHTED:
            return blendindex_index_samples(opened) == options.samples &&
                   same_values(blendindex_index_weights(opened), options.weights, counts.size());
        case BLENDINDEX_BLEND_EPOCHS:
            return same_values(blendindex_index_epochs(opened), options.epochs, counts.size());
        default:
            return true;
    }
}

prefix_lock::~prefix_lock() {
    // Closing the last descriptor of the open file releases the lock.
    if (fd_ >= 0) ::close(fd_);
}

prefix_lock::outcome prefix_lock::acquire(const std::string& prefix, const int* cancel,
                                          const std::function<void()>& waiting,
                                          std::string& error) {
    const std::string path = prefix + std::string(lock_suffix);
    if (fd_ < 0) {
        // Read access is enough for flock, and lets users share a lock file that one of them made.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            error = path + ": cannot open the lock file: " + system_error_text(errno);
            return outcome::failed;
        }
    }
    // Polled, not waited for in flock: a signal that comes just before a blocking call would
    // otherwise be noticed only when the other build lets go.
    bool told = false;
    for (;;) {
        if (cancel != nullptr && *cancel != 0) return outcome::interrupted;
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return outcome::locked;
        const int failure = errno;
        if (failure != EWOULDBLOCK && failure != EINTR) {
            error = path + ": cannot lock it: " + system_error_text(failure);
            return outcome::failed;
        }
        if (!told && failure == EWOULDBLOCK) {
            told = true;
            if (waiting) waiting();
        }
        const timespec pause{0, 20'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

}  // namespace blendindex::tool
