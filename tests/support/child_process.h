// Runs a piece of a test in a forked child that has left the controlling terminal, so that the
// display's view of the terminal can be set up without touching the test process.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace blendindex::testing {

struct child_setup final {
    std::string path_variable = {};    // PATH of the child; unset when empty
    std::string stdout_file = {};      // standard output goes here (default /dev/null)
    std::string stderr_file = {};      // standard error goes here when set
    std::string controlling_tty = {};  // a terminal device the child opens as its controlling one
};

// What body returned in the child, or "child failed" when it did not finish.
std::string run_in_child(const child_setup& setup, const std::function<std::string()>& body);

// Starts the program arguments[0] with the given arguments and environment, standard output on
// /dev/null and standard error into stderr_file, with SIGPIPE at its default action and no signal
// blocked (as a host that never heard of SIGPIPE has it), and waits for it. Returns the
// wait status, or -1 when it could not be started.
int run_program(const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment, const std::string& stderr_file);

// A pseudo-terminal of a fixed size whose device a child can take as its controlling terminal
// (child_setup::controlling_tty). The master side lives as long as the object.
class pseudo_terminal final {
  public:
    pseudo_terminal(unsigned short rows, unsigned short columns);
    ~pseudo_terminal();
    pseudo_terminal(const pseudo_terminal&) = delete;
    pseudo_terminal& operator=(const pseudo_terminal&) = delete;

    // The terminal device, or empty when the pseudo-terminal could not be set up.
    const std::string& device() const { return device_; }

  private:
    int master_ = -1;
    std::string device_;
};

}  // namespace blendindex::testing
