// The outcome of one operating-system I/O operation, carried as a value to the code that reports
// it.
#pragma once

#include <string>

namespace blendindex {

class [[nodiscard]] io_status final {
  public:
    static constexpr io_status success() { return io_status(0); }
    static constexpr io_status from_errno(int number) { return io_status(number); }
    // A write that the system accepted without taking a single byte; it has no error number.
    static constexpr io_status write_zero() { return io_status(write_zero_marker); }
    // A wait on a file that the caller's request to stop ended; it has no error number either.
    static constexpr io_status cancelled() { return io_status(cancelled_marker); }

    constexpr bool ok() const { return number_ == 0; }
    constexpr bool is_write_zero() const { return number_ == write_zero_marker; }
    constexpr bool is_cancelled() const { return number_ == cancelled_marker; }
    // The operating-system error number, or 0 for success, a write that took nothing and a
    // cancelled wait.
    constexpr int error_number() const { return number_ > 0 ? number_ : 0; }

    // "No space left on device (os error 28)", "failed to write whole buffer", or "cancelled by
    // the caller".
    std::string description() const;

  private:
    static constexpr int write_zero_marker = -1;
    static constexpr int cancelled_marker = -2;
    constexpr explicit io_status(int number) : number_(number) {}
    int number_;
};

// The system's message for an error number followed by " (os error N)".
std::string os_error_text(int number);

}  // namespace blendindex
