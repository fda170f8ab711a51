// Runs a timed piece of work in a child process, so that each measurement has its own peak
// memory and its own controlling terminal.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace blendindex::bench {

struct child_terminal final {
    unsigned short columns = 120;
    unsigned short rows = 40;
    // Standard error goes to the terminal when set, to /dev/null otherwise. Either way the
    // terminal is the child's controlling one, so the display asks /dev/tty for its size.
    bool stderr_to_terminal = false;
    // When set, the child runs as a batch job does instead: in a new session without a
    // controlling terminal, standard output on /dev/null and standard error appended to this
    // file, so the display finds no terminal to ask and runs tput.
    const char* batch_stderr_path = nullptr;
};

struct child_measurement final {
    double seconds;              // as returned by the work
    std::uint64_t peak_rss_kib;  // of the whole child process
};

// Forks a child in a new session on a fresh pseudo-terminal of the given size, runs work there and
// returns what it measured. Output to the terminal is read and dropped meanwhile. Returns nullopt
// when the child could not be started or the work returned nullopt.
std::optional<child_measurement> measure_in_child(
    const child_terminal& terminal, const std::function<std::optional<double>()>& work);

}  // namespace blendindex::bench
