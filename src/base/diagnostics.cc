#include "base/diagnostics.h"

#include <sys/uio.h>

#include "base/stderr_writer.h"

namespace blendindex {

std::string failure::text() const {
    std::string joined;
    joined.reserve(message.size() + 2 + cause.size());
    if (!message.empty()) joined.append(message).append(": ");
    joined.append(cause);
    return joined;
}

failure io_failure(std::string_view step, io_status status) {
    return failure{failure_kind::io_error, step, status.description(), status.error_number()};
}

void report_failure(std::string_view message, std::string_view cause) noexcept {
    iovec pieces[] = {
        {const_cast<char*>(message.data()), message.size()},
        {const_cast<char*>(": "), message.empty() ? 0u : 2u},
        {const_cast<char*>(cause.data()), cause.size()},
        {const_cast<char*>("\n"), 1},
    };
    // When standard error cannot take the report, it is lost: there is nowhere else to put it.
    (void)write_stderr(pieces);
}

}  // namespace blendindex
