/*
 * Drains a descriptor into a string through a 64 KiB buffer, handing failures back as text; the
 * path variant wraps that loop in open and close.
 */
#include "file_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "system_error.h"

namespace blendindex::tool {

std::optional<std::string> read_all(int fd, std::string& content) {
    content.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return system_error_text(errno);
        }
        if (got == 0) return std::nullopt;
        // Tested before appending, so content never outgrows the cap; exactly 256 MiB still
        // passes.
        if (content.size() + static_cast<std::size_t>(got) > max_text_file_size) {
            return "larger than 256 MiB";
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

std::optional<std::string> read_text_file(const std::string& path, std::string& content) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return system_error_text(errno);
    // Any error text is built from errno in here, before close can overwrite it.
    std::optional<std::string> error = read_all(fd, content);
    ::close(fd);
    return error;
}

}  // namespace blendindex::tool
