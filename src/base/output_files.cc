#include "base/output_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>  // PATH_MAX
#include <cstdint>
#include <ctime>
#include <vector>

namespace blendindex {
namespace {

// Whether name in directory is a FIFO, following a link at it.
bool is_fifo(const output_directory& directory, const std::string& name) {
    struct stat info;
    return ::fstatat(directory.fd(), name.c_str(), &info, 0) == 0 && S_ISFIFO(info.st_mode);
}

// Opens name in directory with flags and mode 0666 under the umask, without blocking: a FIFO
// without a reader (ENXIO) is tried again each slice until the directory's stop is raised, and
// an open that a signal interrupts ends there once it is. A regular file is then made blocking
// again, as it would have been opened.
int open_without_waiting(const output_directory& directory, const std::string& name, int flags,
                         io_status& status) {
    const file_ops& ops = directory.ops();
    for (;;) {
        const int fd = ops.openat(directory.fd(), name.c_str(),
                                  flags | O_NONBLOCK | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (is_regular_descriptor(fd)) {
                const int open_flags = ::fcntl(fd, F_GETFL);
                if (open_flags >= 0) (void)::fcntl(fd, F_SETFL, open_flags & ~O_NONBLOCK);
            }
            status = io_status::success();
            return fd;
        }
        const int error = errno;
        if (error == EINTR) {
            if (!directory.stop().raised()) continue;
            status = io_status::cancelled();
        } else if (error == ENXIO && is_fifo(directory, name)) {
            status = sleep_slice(directory.stop());
            if (status.ok()) continue;
        } else {
            status = io_status::from_errno(error);
        }
        return -1;
    }
}

// Opens name as open_without_waiting() does, moving a descriptor that landed on 0, 1 or 2 above
// them.
io_status open_output(const output_directory& directory, const std::string& name, int flags,
                      int& fd) {
    const file_ops& ops = directory.ops();
    io_status status = io_status::success();
    fd = open_without_waiting(directory, name, flags, status);
    if (fd < 0) return status;
    if (fd > 2) return io_status::success();
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int saved_errno = errno;
    ops.close(fd);
    fd = moved;
    return moved < 0 ? io_status::from_errno(saved_errno) : io_status::success();
}

// Eight random hexadecimal digits. Where the system has no randomness to give, the clock and
// the address of a local stand in: the name need only differ from the other calls' names, and
// O_EXCL catches the rare clash.
std::string random_digits() {
    std::uint32_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != sizeof bits) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        bits = static_cast<std::uint32_t>(now.tv_nsec) ^
               static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&now) >> 4);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string digits(temporary_digits, '0');
    for (char& digit : digits) {
        digit = hex[bits & 0xf];
        bits >>= 4;
    }
    return digits;
}

// The absolute path of the regular file that a symbolic link at name in directory leads to, or
// empty when it leads elsewhere or the system cannot tell (no /proc).
std::string linked_regular_file(const output_directory& directory, const std::string& name) {
    const int fd = ::openat(directory.fd(), name.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return {};
    std::string path;
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        std::vector<char> target(PATH_MAX);
        const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
        if (length > 0 && static_cast<std::size_t>(length) < target.size() && target[0] == '/') {
            path.assign(target.data(), static_cast<std::size_t>(length));
        }
    }
    ::close(fd);
    return path;
}

}  // namespace

std::string_view file_name_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

output_directory::~output_directory() {
    if (fd_ >= 0) ops_->close(fd_);
}

io_status output_directory::open(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string_view::npos ? "."
                                  : slash == 0                    ? "/"
                                               : std::string(path.substr(0, slash));
    // Relative to the current directory, as the path itself would be.
    int fd = ops_->openat(AT_FDCWD, directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return io_status::from_errno(errno);
    // Like the files, the directory never takes a standard descriptor that the host closed.
    if (fd <= 2) {
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        const int saved_errno = errno;
        ops_->close(fd);
        if (moved < 0) return io_status::from_errno(saved_errno);
        fd = moved;
    }
    fd_ = fd;
    return io_status::success();
}

io_status output_directory::remove_if_present(const std::string& name) const {
    if (ops_->unlinkat(fd_, name.c_str(), 0) == 0 || errno == ENOENT) return io_status::success();
    return io_status::from_errno(errno);
}

io_status output_directory::sync() const {
    if (ops_->fsync(fd_) != 0 && errno != EINVAL) return io_status::from_errno(errno);
    return io_status::success();
}

output_directory::entry output_directory::what_is(const std::string& name,
                                                  bool follow_links) const {
    struct stat info;
    if (::fstatat(fd_, name.c_str(), &info, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        return entry::missing;
    }
    if (S_ISREG(info.st_mode)) return entry::regular;
    if (S_ISLNK(info.st_mode)) return entry::link;
    if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) return entry::fifo_or_device;
    return entry::other;
}

void output_directory::remove_abandoned_temporaries(std::span<const std::string> names) const {
    // The listing reads a descriptor of its own, so that this one keeps its place.
    const int listing_fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return;
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        ::close(listing_fd);
        return;
    }
    std::vector<std::string> abandoned;
    while (const dirent* found = ::readdir(listing)) {
        const std::optional<std::string_view> replaced = name_replaced_by(found->d_name);
        if (!replaced) continue;
        for (const std::string& name : names) {
            if (*replaced == name) abandoned.emplace_back(found->d_name);
        }
    }
    ::closedir(listing);
    // What cannot be removed stays; it never stops a build.
    for (const std::string& name : abandoned) (void)ops_->unlinkat(fd_, name.c_str(), 0);
}

io_status create_output_file(const output_directory& directory, const std::string& name, int& fd) {
    return open_output(directory, name, O_CREAT | O_TRUNC, fd);
}

output_file::~output_file() {
    if (temporary_.empty()) return;
    const output_directory& directory = replaced_directory();
    const file_ops& ops = directory.ops();
    const int dir = directory.fd();
    if (abandoned_ == if_abandoned::keep_partial &&
        ops.renameat(dir, temporary_.c_str(), dir, replaced_.c_str()) == 0) {
        return;
    }
    (void)ops.unlinkat(dir, temporary_.c_str(), 0);
}

io_status output_file::create(int& fd) {
    // A temporary that cannot be created leaves the file to be written in place, unless the
    // caller has asked to stop: an open in place would truncate the old file first.
    const auto made = [](const io_status& status) { return status.ok() || status.is_cancelled(); };
    const output_directory::entry found = directory_->what_is(name_, false);
    if (where_ == placement::always_temporary || found == output_directory::entry::regular) {
        if (io_status status = create_temporary(*directory_, name_, fd); made(status)) {
            return status;
        }
    } else if (found == output_directory::entry::link) {
        const std::string file = linked_regular_file(*directory_, name_);
        if (!file.empty()) {
            link_directory_.emplace(directory_->ops(), directory_->stop());
            const std::string replaced[] = {std::string(file_name_of(file))};
            if (link_directory_->open(file).ok()) {
                // The call's own removal of killed calls' temporaries sees only its directory.
                link_directory_->remove_abandoned_temporaries(replaced);
                io_status status = create_temporary(*link_directory_, replaced[0], fd);
                if (made(status)) return status;
            }
            link_directory_.reset();
        }
    }
    return create_output_file(*directory_, name_, fd);
}

io_status output_file::create_temporary(const output_directory& directory, std::string replaced,
                                        int& fd) {
    io_status status = io_status::success();
    // A clash of names is all but impossible; a few attempts rule out the rest.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::string temporary = temporary_name(replaced, random_digits());
        status = open_output(directory, temporary, O_CREAT | O_EXCL, fd);
        if (status.ok()) {
            temporary_ = std::move(temporary);
            replaced_ = std::move(replaced);
            return status;
        }
        if (status.error_number() != EEXIST) break;
    }
    return status;
}

io_status output_file::commit() {
    if (temporary_.empty()) return io_status::success();
    const output_directory& directory = replaced_directory();
    const file_ops& ops = directory.ops();
    const int dir = directory.fd();
    if (ops.renameat(dir, temporary_.c_str(), dir, replaced_.c_str()) != 0) {
        const io_status status = io_status::from_errno(errno);
        (void)ops.unlinkat(dir, temporary_.c_str(), 0);
        temporary_.clear();
        return status;
    }
    temporary_.clear();
    // The call syncs the directory of its names; the one a link leads to is synced here.
    return link_directory_ ? link_directory_->sync() : io_status::success();
}

}  // namespace blendindex
