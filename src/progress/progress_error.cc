/*
 * Puts a fault into words; the clock fault takes precedence over the status.
 */
#include "progress/progress_error.h"

namespace blendindex {

std::string progress_error::description() const {
    if (clock_before_start_) return "second time provided was later than self";
    return status_.description();
}

}  // namespace blendindex
