/*
 * Prints a failure to standard error as one line, the message, a colon and the cause, gathered
 * from the caller's memory without allocating, so that it can still report that memory ran out.
 */
#include "lib/diagnostics.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace blendindex {

void report_failure(std::string_view message, std::string_view cause) noexcept {
    iovec pieces[] = {
        {const_cast<char*>(message.data()), message.size()},
        {const_cast<char*>(": "), 2},
        {const_cast<char*>(cause.data()), cause.size()},
        {const_cast<char*>("\n"), 1},
    };
    iovec* next = pieces;
    int left = sizeof pieces / sizeof pieces[0];
    while (left > 0) {
        const ssize_t written = ::writev(STDERR_FILENO, next, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        // Skip what was taken, which may end inside a piece.
        auto taken = static_cast<std::size_t>(written);
        // If 4 bytes of "abc" and ": " were taken, the first piece uses 3 and the second keeps its
        // space. An empty piece is passed over.
        while (left > 0 && taken >= next->iov_len) {
            taken -= next->iov_len;
            ++next;
            --left;
        }
        if (left > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + taken;
            next->iov_len -= taken;
        }
    }
}

}  // namespace blendindex
