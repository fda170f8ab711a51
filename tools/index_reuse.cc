#include "index_reuse.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/io_status.h"
#include "file_text.h"
#include "format/index_format.h"
#include "index/index_reader.h"

namespace blendindex::tool {
namespace {

// The compact array the build writes to PREFIX.input.json, [3,1].
std::string counts_json(std::span<const std::uint64_t> counts) {
    std::string text = "[";
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (i > 0) text += ',';
        text += std::to_string(counts[i]);
    }
    return text + "]";
}

bool file_holds(const std::string& path, std::string_view expected) {
    std::string content;
    return !read_text_file(path, content) && content == expected;
}

bool is_absent(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

}  // namespace

bool is_complete_index(const std::string& prefix, std::span<const std::uint64_t> counts,
                       std::string_view description) {
    // The header check reads the meta file, the sizes and the length of the index file; the bytes
    // of the input file are compared as well, so that an index of the same total with other
    // sizes, or a hand-edited file, is built again.
    index_header header;
    if (load_index_header(prefix, header)) return false;
    if (!file_holds(header.paths.input, counts_json(counts))) return false;
    return description.empty() ? is_absent(header.paths.blend)
                               : file_holds(header.paths.blend, description);
}

prefix_lock::~prefix_lock() {
    // Closing the last descriptor of the open file releases the lock.
    if (fd_ >= 0) ::close(fd_);
}

prefix_lock::outcome prefix_lock::acquire(const std::string& prefix, const int* cancel,
                                          std::string& error) {
    const std::string path = prefix + std::string(lock_suffix);
    if (fd_ < 0) {
        // Read access is enough for flock, and lets users share a lock file that one of them made.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            error =
                path + ": cannot open the lock file: " + io_status::from_errno(errno).description();
            return outcome::failed;
        }
    }
    for (;;) {
        if (::flock(fd_, LOCK_EX) == 0) return outcome::locked;
        if (errno != EINTR) {
            error = path + ": cannot lock it: " + io_status::from_errno(errno).description();
            return outcome::failed;
        }
        if (cancel != nullptr && *cancel != 0) return outcome::interrupted;
    }
}

}  // namespace blendindex::tool
