#include "file_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/buffered_writer.h"
#include "base/io_status.h"
#include "base/output_files.h"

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
    // Written like the meta file: under a temporary name beside path, then renamed over it; a file
    // abandoned on an error is removed.
    output_file file(path, output_file::placement::always_temporary,
                     output_file::if_abandoned::remove_partial, real_file_ops());
    int fd = -1;
    if (io_status status = file.create(fd); !status.ok()) return status.description();
    buffered_writer out(fd, real_file_ops());
    io_status status = out.append(content);
    const io_status closed = out.close();
    if (status.ok()) status = closed;
    if (status.ok()) status = file.commit();
    if (!status.ok()) return status.description();
    return std::nullopt;
}

}  // namespace blendindex::tool
