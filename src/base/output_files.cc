#include "base/output_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace blendindex {
namespace {

// Opens path with flags and mode 0666 under the umask, moving a descriptor that landed on 0, 1
// or 2 above them.
io_status open_output(const std::string& path, int flags, const file_ops& ops, int& fd) {
    fd = ops.open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return io_status::from_errno(errno);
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
    std::string digits(8, '0');
    for (char& digit : digits) {
        digit = hex[bits & 0xf];
        bits >>= 4;
    }
    return digits;
}

bool names_regular_file(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

io_status create_output_file(const std::string& path, const file_ops& ops, int& fd) {
    return open_output(path, O_CREAT | O_TRUNC, ops, fd);
}

io_status remove_if_present(const std::string& path, const file_ops& ops) {
    if (ops.unlink(path.c_str()) == 0 || errno == ENOENT) return io_status::success();
    return io_status::from_errno(errno);
}

io_status sync_directory_of(const std::string& path, const file_ops& ops) {
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : path.substr(0, slash);
    const int fd = ops.open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return io_status::from_errno(errno);
    io_status status = io_status::success();
    if (ops.fsync(fd) != 0 && errno != EINVAL) status = io_status::from_errno(errno);
    ops.close(fd);
    return status;
}

output_file::~output_file() {
    if (temporary_.empty()) return;
    if (abandoned_ == if_abandoned::keep_partial &&
        ops_->rename(temporary_.c_str(), path_.c_str()) == 0) {
        return;
    }
    (void)ops_->unlink(temporary_.c_str());
}

io_status output_file::create(int& fd) {
    if (where_ == placement::always_temporary || names_regular_file(path_)) {
        if (create_temporary(fd).ok()) return io_status::success();
    }
    return create_output_file(path_, *ops_, fd);
}

io_status output_file::create_temporary(int& fd) {
    const std::size_t slash = path_.rfind('/');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    io_status status = io_status::success();
    // A clash of names is all but impossible; a few attempts rule out the rest.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::string temporary = path_.substr(0, name_start) + ".tmp." + random_digits() + "." +
                                path_.substr(name_start);
        status = open_output(temporary, O_CREAT | O_EXCL, *ops_, fd);
        if (status.ok()) {
            temporary_ = std::move(temporary);
            return status;
        }
        if (status.error_number() != EEXIST) break;
    }
    return status;
}

io_status output_file::commit() {
    if (temporary_.empty()) return io_status::success();
    if (ops_->rename(temporary_.c_str(), path_.c_str()) != 0) {
        const io_status status = io_status::from_errno(errno);
        (void)ops_->unlink(temporary_.c_str());
        temporary_.clear();
        return status;
    }
    temporary_.clear();
    return io_status::success();
}

}  // namespace blendindex
