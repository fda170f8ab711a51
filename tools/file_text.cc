#include "file_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/io_status.h"

namespace blendindex::tool {

std::optional<std::string> read_all(int fd, std::string& content) {
    content.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return os_error_text(errno);
        }
        if (got == 0) return std::nullopt;
        if (content.size() + static_cast<std::size_t>(got) > max_text_file_size) {
            return "larger than 256 MiB";
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

std::optional<std::string> read_text_file(const std::string& path, std::string& content) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error_text(errno);
    std::optional<std::string> error = read_all(fd, content);
    ::close(fd);
    return error;
}

std::optional<std::string> replace_text_file(const std::string& path, std::string_view content) {
    // The process id keeps other processes' files apart; the counter steps past a file that an
    // earlier process of the same id left behind.
    std::string temporary;
    int fd = -1;
    for (unsigned attempt = 0; fd < 0; ++attempt) {
        temporary = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt == 100)) return os_error_text(errno);
    }
    std::optional<std::string> error;
    while (!content.empty() && !error) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno != EINTR) error = os_error_text(errno);
            continue;
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(fd) != 0 && !error) error = os_error_text(errno);
    if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error = os_error_text(errno);
    if (error) ::unlink(temporary.c_str());
    return error;
}

std::optional<std::string> remove_file_if_present(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
    return os_error_text(errno);
}

}  // namespace blendindex::tool
