// Why a run failed, as a value, and the one place where a failure is written to standard error.
#pragma once

#include <string>
#include <string_view>

#include "base/io_status.h"

namespace blendindex {

// What kind of failure ended a run. The values are those of the public blendindex_status.
enum class failure_kind {
    invalid_argument = 1,
    too_large = 2,
    io_error = 3,
    count_mismatch = 4,
    out_of_memory = 5,
    cancelled = 6,
    internal_error = 7,
    bad_index = 8,
};

// Why a run ended: its kind, the failing step's fixed message and the underlying error's
// description, and the operating system's error number where there is one.
struct failure final {
    failure_kind kind;
    std::string_view message;
    std::string cause;
    int error_number = 0;

    // "message: cause", the diagnostic as it is reported; the cause alone for a failure without
    // a step message.
    std::string text() const;
};

// A failure whose cause a lower layer found (with no step message of its own), as the failure of
// the caller's step.
inline failure in_step(std::string_view step, failure cause) {
    cause.message = step;
    return cause;
}

// The failure of step (which may be empty) that an operating-system call's status gives: kind
// io_error, the status's description and its error number.
failure io_failure(std::string_view step, io_status status);

// Writes "message: cause" (the cause alone when message is empty) and a line feed to standard
// error, unbuffered and in one piece where the system allows. Never throws; when standard error
// cannot take it, the report is lost.
void report_failure(std::string_view message, std::string_view cause) noexcept;
inline void report_failure(const failure& reported) noexcept {
    report_failure(reported.message, reported.cause);
}

}  // namespace blendindex
