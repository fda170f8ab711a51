// The one place where a failed run is reported.
#pragma once

#include <string>
#include <string_view>

namespace blendindex {

// Why a run ended: the failing step's fixed message and the underlying error's description.
struct failure final {
    std::string_view message;
    std::string cause;
    // Set where the cause is a write to a pipe whose reader has gone away, which raised a SIGPIPE.
    bool broken_pipe = false;
    // Set once the failure has been written, where it had to go out before the run wound down.
    bool reported = false;
};

// Writes "message: cause" and a line feed to standard error, unbuffered and in one piece where the
// system allows. Never throws; when standard error cannot take it, the report is lost.
void report_failure(std::string_view message, std::string_view cause) noexcept;
inline void report_failure(const failure& reported) noexcept {
    report_failure(reported.message, reported.cause);
}

}  // namespace blendindex
