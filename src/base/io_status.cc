#include "base/io_status.h"

#include <string.h>  // strerror_r (GNU variant)

namespace blendindex {

std::string os_error_text(int number) {
    char buffer[256];
    // The GNU strerror_r returns either buffer or a pointer to a static, immutable string.
    const char* message = strerror_r(number, buffer, sizeof buffer);
    return std::string(message) + " (os error " + std::to_string(number) + ")";
}

std::string io_status::description() const {
    if (is_write_zero()) return "failed to write whole buffer";
    if (is_cancelled()) return "cancelled by the caller";
    return os_error_text(number_);
}

}  // namespace blendindex
