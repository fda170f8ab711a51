/*
 * Opens a path only if it proves to be a regular file, and reads such a file whole under a size
 * limit. read_regular_file takes descriptor and size from open_regular_file, refuses a size above
 * the limit, then reads to end of file. Both return nullopt on success; after an error no
 * descriptor stays open and content is empty.
 */
#include "base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/io_status.h"

namespace blendindex {
namespace {

std::string too_large_text(std::size_t max_size) {
    return "larger than " + std::to_string(max_size) + " bytes";
}

}  // namespace

std::optional<std::string> open_regular_file(const std::string& path, int& fd,
                                             std::uint64_t& size) {
    const int opened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (opened < 0) return os_error_text(errno);
    struct stat info;
    // Checking the open descriptor rather than the path ties the answer to the file that will be
    // read, even if the name is replaced meanwhile.
    if (::fstat(opened, &info) != 0) {
        // Kept because close may overwrite errno.
        const int error = errno;
        ::close(opened);
        return os_error_text(error);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(opened);
        return std::string(not_regular_text);
    }
    fd = opened;
    size = static_cast<std::uint64_t>(info.st_size);
    return std::nullopt;
}

std::optional<std::string> read_regular_file(const std::string& path, std::size_t max_size,
                                             std::string& content) {
    content.clear();
    int fd = -1;
    std::uint64_t size = 0;
    if (auto error = open_regular_file(path, fd, size)) return error;
    if (size > max_size) {
        ::close(fd);
        return too_large_text(max_size);
    }
    // Room for one byte beyond the size tells a file that grew since fstat from one read whole;
    // a file that grows keeps getting room up to one byte beyond max_size.
    content.resize(static_cast<std::size_t>(size) + 1);
    std::size_t filled = 0;
    std::optional<std::string> error;
    for (;;) {
        if (filled == content.size()) {
            if (content.size() > max_size) break;
            // With max_size 16 and a size of 10, the buffer grows from 11 to 17 bytes, not 22;
            // once 17 are filled the loop stops and the file counts as too large.
            content.resize(std::min(max_size + 1, 2 * content.size()));
        }
        const ssize_t got = ::read(fd, content.data() + filled, content.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            error = os_error_text(errno);
            break;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (!error && filled > max_size) error = too_large_text(max_size);
    // Drops the spare room, or everything after an error, so that no partial content gets out.
    content.resize(error ? 0 : filled);
    return error;
}

}  // namespace blendindex
