// A tput start whose file actions cannot all be set up, as when memory runs out. This binary
// stands in for the C library's functions that add the actions: the one named by failing_action
// fails with ENOMEM, the others add theirs.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "progress/terminal_size.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

std::string failing_action;

template <typename Function>
Function* next_definition(const char* name) {
    return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int posix_spawn_file_actions_addopen(posix_spawn_file_actions_t* actions, int fd,
                                                const char* path, int flags, mode_t mode) noexcept {
    if (failing_action == "addopen") return ENOMEM;
    using function = int(posix_spawn_file_actions_t*, int, const char*, int, mode_t);
    return next_definition<function>("posix_spawn_file_actions_addopen")(actions, fd, path, flags,
                                                                         mode);
}

extern "C" int posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t* actions, int fd,
                                                int new_fd) noexcept {
    if (failing_action == "adddup2") return ENOMEM;
    using function = int(posix_spawn_file_actions_t*, int, int);
    return next_definition<function>("posix_spawn_file_actions_adddup2")(actions, fd, new_fd);
}

namespace blendindex {
namespace {

class tput_start_test : public testing::temp_dir_test {};

// The child must never run with the host's own streams: a query whose start cannot be set up
// whole has no value, and the size falls back to 80 by 24.
TEST_F(tput_start_test, a_failing_file_action_is_a_failed_query) {
    const std::string bin = path("bin");
    std::filesystem::create_directory(bin);
    testing::write_file(bin + "/tput", "#!/bin/sh\necho 123\necho noise >&2\n");
    ::chmod((bin + "/tput").c_str(), 0755);
    for (const std::string action : {"", "addopen", "adddup2"}) {
        failing_action = action;
        const std::string out = path("stdout-" + action);
        const std::string err = path("stderr-" + action);
        const std::string size = testing::run_in_child(
            {.path_variable = bin, .stdout_file = out, .stderr_file = err}, [] {
                const terminal_size size = query_terminal_size();
                return std::to_string(size.columns) + "x" + std::to_string(size.rows);
            });
        EXPECT_EQ(size, action.empty() ? "123x123" : "80x24") << action;
        EXPECT_EQ(testing::read_file(out), "") << action;
        EXPECT_EQ(testing::read_file(err), "") << action;
    }
}

}  // namespace
}  // namespace blendindex
