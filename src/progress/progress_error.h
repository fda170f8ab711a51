// A fault of the progress display: reported on standard error, never fatal to the run.
#pragma once

#include <string>

#include "lib/io_status.h"

namespace blendindex {

class progress_error final {
  public:
    static progress_error from_io(io_status status) { return progress_error(status, false); }
    // The clock read earlier than a bar's start while its line was formed.
    static progress_error clock_before_start() {
        return progress_error(io_status::success(), true);
    }

    // "Broken pipe (os error 32)", "failed to write whole buffer", or
    // "second time provided was later than self".
    std::string description() const;

  private:
    progress_error(io_status status, bool clock_before_start)
        : status_(status), clock_before_start_(clock_before_start) {}
    io_status status_;
    bool clock_before_start_;
};

}  // namespace blendindex
