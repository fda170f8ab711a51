/*
 * Swaps descriptor 2 for another target and puts the saved duplicate back on destruction, so
 * objects that overlap must end in reverse order. The rest helps tests judge what was written: one
 * function cuts display output from captured text, another looks for a blocked SIGPIPE.
 */
#include "support/stderr_capture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

namespace blendindex::testing {

stderr_capture::stderr_capture() {
    char name[] = "/tmp/blendindex-stderr-XXXXXX";
    capture_fd_ = ::mkstemp(name);
    EXPECT_GE(capture_fd_, 0);
    ::unlink(name);
    // Text still buffered by stdio belongs to the old target, so it has to leave before the
    // switch.
    std::fflush(stderr);
    saved_fd_ = ::dup(STDERR_FILENO);
    ::dup2(capture_fd_, STDERR_FILENO);
}

stderr_capture::~stderr_capture() {
    std::fflush(stderr);
    ::dup2(saved_fd_, STDERR_FILENO);
    ::close(saved_fd_);
    ::close(capture_fd_);
}

std::string stderr_capture::text() const {
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        // The duplicated descriptors share one file offset; pread leaves it alone, so later writes
        // still land at the end.
        const ssize_t got = ::pread(capture_fd_, buffer, sizeof buffer, offset);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        offset += got;
    }
    return text;
}

std::string without_progress(const std::string& text) {
    // The lazy match stops at the first show-cursor sequence, which keeps a diagnostic standing
    // between two redraws on one line.
    static const std::regex redraw("\x1b\\[\\?25l[^\n]*?\x1b\\[\\?25h");
    static const std::regex final_line("\x1b\\[1G[^\n]*\n");
    return std::regex_replace(std::regex_replace(text, redraw, ""), final_line, "");
}

bool sigpipe_pending() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

stderr_redirect::stderr_redirect(int fd) : saved_(::dup(STDERR_FILENO)) {
    if (fd < 0) {
        ::close(STDERR_FILENO);
    } else {
        ::dup2(fd, STDERR_FILENO);
    }
}

stderr_redirect::~stderr_redirect() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
}

}  // namespace blendindex::testing
