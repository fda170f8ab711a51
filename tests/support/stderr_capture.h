// Standard error captured in a temporary file or pointed elsewhere, for the lifetime of an object.
#pragma once

#include <string>

namespace blendindex::testing {

class stderr_capture final {
  public:
    stderr_capture();
    ~stderr_capture();
    stderr_capture(const stderr_capture&) = delete;
    stderr_capture& operator=(const stderr_capture&) = delete;

    // Everything written to standard error since the capture began.
    std::string text() const;

  private:
    int saved_fd_;
    int capture_fd_;
};

// Points standard error at fd (or closes it, for -1) for the lifetime of the object.
class stderr_redirect final {
  public:
    explicit stderr_redirect(int fd);
    ~stderr_redirect();
    stderr_redirect(const stderr_redirect&) = delete;
    stderr_redirect& operator=(const stderr_redirect&) = delete;

  private:
    int saved_;
};

// Whether a SIGPIPE waits for the calling thread.
bool sigpipe_pending();

// text without the progress display's output: its redraws (hide cursor to show cursor) and its
// final lines (column 1 to the line feed), leaving the diagnostics written between them.
std::string without_progress(const std::string& text);

}  // namespace blendindex::testing
