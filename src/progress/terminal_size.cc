#include "progress/terminal_size.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

extern char** environ;

namespace blendindex {
namespace {

// A descriptor that closes itself.
class owned_fd final {
  public:
    explicit owned_fd(int fd = -1) : fd_(fd) {}
    ~owned_fd() { reset(); }
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;

    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// A pipe whose ends are close-on-exec and never 0, 1 or 2: the child's standard descriptors are
// set up by dup2 from these, which must not clobber one another.
bool make_pipe(owned_fd& read_end, owned_fd& write_end) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    for (int& end : ends) {
        if (end > STDERR_FILENO) continue;
        const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(end);
        end = moved;
    }
    read_end.reset(ends[0]);
    write_end.reset(ends[1]);
    return ends[0] >= 0 && ends[1] >= 0;
}

// The file actions and attributes of one start of a child, released with the object.
class spawn_setup final {
  public:
    spawn_setup() {
        actions_ready_ = ::posix_spawn_file_actions_init(&actions_) == 0;
        attributes_ready_ = ::posix_spawnattr_init(&attributes_) == 0;
        // The host may be large and multi-threaded: ask for the vfork-like start, which copies no
        // page tables (current glibc always starts this way; older ones need the hint).
        flags_set_ = attributes_ready_ &&
                     ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_USEVFORK) == 0;
    }
    ~spawn_setup() {
        if (actions_ready_) ::posix_spawn_file_actions_destroy(&actions_);
        if (attributes_ready_) ::posix_spawnattr_destroy(&attributes_);
    }
    spawn_setup(const spawn_setup&) = delete;
    spawn_setup& operator=(const spawn_setup&) = delete;

    bool ok() const { return actions_ready_ && flags_set_; }
    posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

  private:
    mutable posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
    bool actions_ready_ = false;
    bool attributes_ready_ = false;
    bool flags_set_ = false;
};

// Drains both pipes until the child has closed them; keeps what came on the first.
void drain(int output_fd, int errors_fd, std::string& output) {
    pollfd fds[2] = {{output_fd, POLLIN, 0}, {errors_fd, POLLIN, 0}};
    int open_count = 2;
    char buffer[512];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (pollfd& p : fds) {
            if (p.fd < 0 || p.revents == 0) continue;
            const ssize_t got = ::read(p.fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                p.fd = -1;  // poll skips negative descriptors
                --open_count;
                continue;
            }
            if (p.fd == output_fd) output.append(buffer, static_cast<std::size_t>(got));
        }
    }
}

// Runs "tput ARGUMENT" through the search path with the null device as standard input and both
// output streams captured, waits for it, and returns what it printed on standard output; nullopt
// when it cannot be started. Its exit status does not matter.
std::optional<std::string> run_tput(const char* argument) {
    owned_fd output_read, output_write, errors_read, errors_write;
    if (!make_pipe(output_read, output_write) || !make_pipe(errors_read, errors_write)) {
        return std::nullopt;
    }
    const spawn_setup setup;
    // Every file action must be in place: a child started without one of them would read the
    // host's standard input or write into the host's own streams.
    if (!setup.ok() ||
        ::posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY,
                                           0) != 0 ||
        ::posix_spawn_file_actions_adddup2(setup.actions(), output_write.get(), STDOUT_FILENO) !=
            0 ||
        ::posix_spawn_file_actions_adddup2(setup.actions(), errors_write.get(), STDERR_FILENO) !=
            0) {
        return std::nullopt;
    }

    char program[] = "tput";
    char* arguments[] = {program, const_cast<char*>(argument), nullptr};
    pid_t child = -1;
    if (::posix_spawnp(&child, program, setup.actions(), setup.attributes(), arguments, environ) !=
        0) {
        return std::nullopt;
    }

    // Only the child holds the write ends now, so end of file comes when it exits.
    output_write.reset();
    errors_write.reset();
    std::string output;
    drain(output_read.get(), errors_read.get(), output);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return output;
}

std::optional<std::uint16_t> tput_value(const char* argument) {
    const std::optional<std::string> output = run_tput(argument);
    if (!output) return std::nullopt;
    return parse_tput_output(*output);
}

std::optional<terminal_size> window_size(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) {
        return std::nullopt;
    }
    return terminal_size{size.ws_col, size.ws_row};
}

}  // namespace

std::optional<std::uint16_t> parse_tput_output(std::string_view output) {
    std::uint32_t value = 0;
    for (const char c : output) {
        if (c >= '0' && c <= '9') value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    const auto result = static_cast<std::uint16_t>(value % 65536);
    if (result == 0) return std::nullopt;
    return result;
}

terminal_size query_terminal_size() {
    const owned_fd tty(::open("/dev/tty", O_RDONLY | O_CLOEXEC));
    const int fd = tty.get() >= 0 ? tty.get() : STDOUT_FILENO;
    if (const std::optional<terminal_size> size = window_size(fd)) return *size;
    // Both programs run even when the first gives no value.
    const std::optional<std::uint16_t> columns = tput_value("cols");
    const std::optional<std::uint16_t> rows = tput_value("lines");
    if (columns && rows) return {*columns, *rows};
    return default_terminal_size;
}

}  // namespace blendindex
