// Sends standard error to a temporary file for the lifetime of the object.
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

}  // namespace blendindex::testing
