/*
 * Runs test code and programs in processes of their own, with chosen streams, environment and
 * terminal. One helper forks and calls a function, whose text comes back through a pipe; the other
 * spawns a program and returns its wait status. A pseudo-terminal supplies a device name for the
 * forked child to open, and must outlive that child, since closing its master side hangs the
 * terminal up.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace blendindex::testing {

// The body works on a copy of the caller's memory, so only its returned text and the files it
// writes reach the parent.
std::string run_in_child(const child_setup& setup, const std::function<std::string()>& body) {
    int result_pipe[2];
    if (::pipe(result_pipe) != 0) return "child failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(result_pipe[0]);
        ::setsid();
        // The new session has no terminal, so without a device the child keeps none.
        if (!setup.controlling_tty.empty()) {
            // Opening a terminal without O_NOCTTY in a new session makes it the controlling one.
            const int tty = ::open(setup.controlling_tty.c_str(), O_RDWR);
            if (tty < 0) ::_exit(2);
        }
        const std::string out = setup.stdout_file.empty() ? "/dev/null" : setup.stdout_file;
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out_fd, STDOUT_FILENO);
        if (!setup.stderr_file.empty()) {
            const int err_fd =
                ::open(setup.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err_fd, STDERR_FILENO);
        }
        // Replaces PATH entirely, so programs outside the given directory are not found by name.
        if (!setup.path_variable.empty()) ::setenv("PATH", setup.path_variable.c_str(), 1);
        // After the body, _exit skips destructors and exit handlers, which would otherwise run on
        // the child's copy of the test.
        const std::string result = body();
        (void)!::write(result_pipe[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(result_pipe[1]);
    std::string result;
    char buffer[256];
    // Reads to the end before waiting: a child with a result larger than the pipe's buffer would
    // block in write and never exit.
    for (ssize_t got; (got = ::read(result_pipe[0], buffer, sizeof buffer)) > 0;) {
        result.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(result_pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
    return result;
}

// Returns the raw wait status, to be read with the W macros, or -1 if the start failed. The first
// argument must be a path, since PATH is not searched, and the environment is the complete one.
int run_program(const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment, const std::string& stderr_file) {
    std::vector<char*> argv, envp;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Ignored and blocked signals are inherited through exec. The program therefore gets SIGPIPE
    // at its default and an empty mask, whatever the test process has set.
    sigset_t pipe_only, none;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &pipe_only);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t child = -1;
    const int spawned =
        posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

pseudo_terminal::pseudo_terminal(unsigned short rows, unsigned short columns)
    : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const winsize size{rows, columns, 0, 0};
    if (::ioctl(master_, TIOCSWINSZ, &size) != 0) return;
    // The name is set last, so a non-empty device means that every step before it succeeded.
    if (const char* name = ::ptsname(master_)) device_ = name;
}

pseudo_terminal::~pseudo_terminal() {
    if (master_ >= 0) ::close(master_);
}

}  // namespace blendindex::testing
