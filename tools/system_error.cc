#include "system_error.h"

#include <cstring>

namespace blendindex::tool {

std::string system_error_text(int error_number) {
    char buffer[256];
    // The GNU strerror_r returns either buffer or a pointer to a static, immutable string.
    const char* message = ::strerror_r(error_number, buffer, sizeof buffer);
    return std::string(message) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace blendindex::tool
