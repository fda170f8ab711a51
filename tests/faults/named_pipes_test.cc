// Output files that are named pipes whose reader leaves early: a C host with the default SIGPIPE
// action survives, and the call ends with its step's diagnostic.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

extern char** environ;

namespace blendindex {
namespace {

using testing::file_exists;
using testing::read_file;

class named_pipes_test : public testing::temp_dir_test {
  protected:
    // Runs the host on prefix with the given sizes while a reader takes the first 100 bytes of
    // the pipe and leaves. Returns the host's standard error without the progress display.
    std::string run_with_early_reader(const std::string& pipe_path, const std::string& prefix,
                                      const std::vector<std::string>& sizes) {
        EXPECT_EQ(::mkfifo(pipe_path.c_str(), 0600), 0);
        std::thread reader([&] {
            const int fd = ::open(pipe_path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            char buffer[100];
            for (std::size_t taken = 0; taken < sizeof buffer;) {
                const ssize_t got = ::read(fd, buffer + taken, sizeof buffer - taken);
                if (got <= 0) break;
                taken += static_cast<std::size_t>(got);
            }
            ::close(fd);
        });
        std::vector<std::string> arguments = {FAULT_HOST, prefix};
        arguments.insert(arguments.end(), sizes.begin(), sizes.end());
        std::vector<std::string> environment;
        for (char** variable = environ; *variable != nullptr; ++variable) {
            environment.emplace_back(*variable);
        }
        const std::string stderr_file = path("stderr");
        const int status = testing::run_program(arguments, environment, stderr_file);
        // A host that never opened the pipe leaves the reader waiting for a writer; be that one.
        const int unblock = ::open(pipe_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (unblock >= 0) ::close(unblock);
        reader.join();
        EXPECT_TRUE(WIFEXITED(status)) << "the host died of signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        return testing::without_progress(read_file(stderr_file));
    }
};

TEST_F(named_pipes_test, an_index_pipe_whose_reader_leaves_fails_the_record_writes) {
    const std::string prefix = path("p");
    EXPECT_EQ(run_with_early_reader(prefix + ".bin", prefix, {"1000000"}),
              "Failed to write blended data set index bin file.: Broken pipe (os error 32)\n");
    EXPECT_EQ(read_file(prefix + ".input.json"), "[1000000]");
    EXPECT_FALSE(file_exists(prefix + ".meta.json"));
}

// The input file is written out in pieces of 8192 bytes, so it must be longer than what the pipe
// holds for a write to find the reader gone.
TEST_F(named_pipes_test, an_input_pipe_whose_reader_leaves_fails_the_input_step) {
    const std::string prefix = path("p");
    const std::vector<std::string> sizes(40'000, "7");
    EXPECT_EQ(run_with_early_reader(prefix + ".input.json", prefix, sizes),
              "Failed to write to blended data set index input.json file.: Broken pipe (os error "
              "32)\n");
    EXPECT_FALSE(file_exists(prefix + ".bin"));
    EXPECT_FALSE(file_exists(prefix + ".meta.json"));
}

}  // namespace
}  // namespace blendindex
