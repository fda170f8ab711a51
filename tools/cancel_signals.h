// SIGINT and SIGTERM as a request to stop a build: while a cancel_on_signals lives, either signal
// sets a flag that the library reads at every check of its progress, so that the build unwinds
// through its own error path and removes what it must instead of dying half-way through a file.
#pragma once

#include <signal.h>

namespace blendindex::tool {

class cancel_on_signals final {
  public:
    // Installs the handlers. A signal that was ignored when the tool started stays ignored, as a
    // shell asks of the commands it runs in the background.
    cancel_on_signals();
    // Puts the earlier dispositions back.
    ~cancel_on_signals();
    cancel_on_signals(const cancel_on_signals&) = delete;
    cancel_on_signals& operator=(const cancel_on_signals&) = delete;

    // For blendindex_build_options.cancel: non-zero once a signal has come.
    const int* flag() const;
    // The first signal that came, or 0.
    int received() const;

  private:
    struct sigaction old_interrupt_ {};
    struct sigaction old_terminate_ {};
    bool installed_interrupt_ = false;
    bool installed_terminate_ = false;
};

// The exit status of a program stopped by a signal, as a shell reports it: 128 + the signal.
inline int exit_status_for_signal(int signal_number) { return 128 + signal_number; }

}  // namespace blendindex::tool
