#include "base/diagnostics.h"

#include <sys/uio.h>

#include "base/stderr_writer.h"

namespace blendindex {

std::string failure::text() const {
    std::string joined;
    joined.reserve(message.size() + 2 + cause.size());
    joined.append(message).append(": ").append(cause);
    return joined;
}

void report_failure(std::string_view message, std::string_view cause) noexcept {
    iovec pieces[] = {
        {const_cast<char*>(message.data()), message.size()},
        {const_cast<char*>(": "), 2},
        {const_cast<char*>(cause.data()), cause.size()},
        {const_cast<char*>("\n"), 1},
    };
    // When standard error cannot take the report, it is lost: there is nowhere else to put it.
    (void)write_stderr(pieces);
}

}  // namespace blendindex
