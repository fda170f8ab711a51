/*
 * Forks a child, runs the work in it and hands the elapsed seconds back through a pipe, while a
 * thread in the parent empties the pseudo-terminal. The parent reads the result first, then reaps
 * the child for its exit status and memory use, then joins the thread. A measurement counts only
 * if a whole double arrived and the child exited with 0.
 */
#include "measured_child.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace blendindex::bench {
namespace {

// Leaves only through _exit, so stdio text buffered before the fork is not flushed a second time
// by the child. Exit status 2 means the set-up failed, 1 that the work returned nothing.
[[noreturn]] void run_child(int terminal, const child_terminal& setting, int result_fd,
                            const std::function<std::optional<double>()>& work) {
    ::setsid();
    if (setting.batch_stderr_path != nullptr) {
        ::close(terminal);
        const int out = ::open("/dev/null", O_WRONLY);
        const int err = ::open(setting.batch_stderr_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out < 0 || err < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0)
            ::_exit(2);
    } else {
        // TIOCSCTTY needs a session leader that has no controlling terminal yet, hence the setsid
        // before it.
        if (::ioctl(terminal, TIOCSCTTY, 0) != 0) ::_exit(2);
        const int err = setting.stderr_to_terminal ? terminal : ::open("/dev/null", O_WRONLY);
        if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(2);
    }
    const std::optional<double> seconds = work();
    if (!seconds) ::_exit(1);
    (void)!::write(result_fd, &*seconds, sizeof *seconds);
    ::_exit(0);
}

}  // namespace

std::optional<child_measurement> measure_in_child(
    const child_terminal& terminal, const std::function<std::optional<double>()>& work) {
    winsize size{};
    size.ws_col = terminal.columns;
    size.ws_row = terminal.rows;
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return std::nullopt;
    int result_pipe[2];
    if (::pipe(result_pipe) != 0) return std::nullopt;

    // Forking before the drain thread starts keeps that thread's state out of the child.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(master);
        ::close(result_pipe[0]);
        run_child(slave, terminal, result_pipe[1], work);
    }
    ::close(slave);
    ::close(result_pipe[1]);
    // A terminal whose output nobody reads fills up and stops the writer; reading ends with EIO
    // once the child has closed its side.
    std::thread drain([master] {
        char buffer[4096];
        while (::read(master, buffer, sizeof buffer) > 0) {
        }
    });

    double seconds = 0;
    // Blocks until the child writes; if it exits without a result, the read returns 0, because the
    // parent has closed its own write end. After a failed fork, the test of child skips the read.
    const bool got = child > 0 && ::read(result_pipe[0], &seconds, sizeof seconds) ==
                                      static_cast<ssize_t>(sizeof seconds);
    ::close(result_pipe[0]);
    int status = 0;
    rusage usage{};
    // wait4 reports this child's own usage, whereas getrusage with RUSAGE_CHILDREN would give the
    // largest peak of all children reaped so far.
    if (child > 0) ::wait4(child, &status, 0, &usage);
    drain.join();
    ::close(master);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return child_measurement{seconds, static_cast<std::uint64_t>(usage.ru_maxrss)};
}

}  // namespace blendindex::bench
