// The display as a host sees it: real standard error, real terminals, real calls of sample.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "blendindex.h"
#include "support/child_process.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace blendindex {
namespace {

using testing::pseudo_terminal;
using testing::read_file;
using testing::run_in_child;
using testing::sigpipe_pending;
using testing::stderr_redirect;

// Builds indexes through the public call and can plant a scripted tput. The tests then compare the
// files and the bytes on standard error, never the display's internal state.
class sample_display_test : public testing::temp_dir_test {
  protected:
    // The prefix goes over as pointer and length. The display's total is the sum of the sizes, so
    // {5000, 20} ends at 5020/5020, and prefix.bin gets 16 bytes for each unit of that sum.
    void build(const std::vector<std::uint64_t>& sizes, const std::string& prefix) {
        sample(sizes.data(), sizes.size(), prefix.data(), prefix.size());
    }
    // The script ignores its arguments, so a query for columns and one for lines get the same
    // answer. It needs the execute bit to be run, and the returned directory serves as the whole
    // PATH of a child.
    std::string tput_printing(const std::string& text) {
        const std::string bin = path("bin");
        std::filesystem::create_directory(bin);
        testing::write_file(bin + "/tput", "#!/bin/sh\necho " + text + "\n");
        ::chmod((bin + "/tput").c_str(), 0755);
        return bin;
    }
};

// Where standard error cannot take the display's bytes, the index still comes out whole.
TEST_F(sample_display_test, a_broken_standard_error_leaves_the_index_intact) {
    // 700 + 300 + 5 = 1005, so the reference holds 16080 bytes. Each broken stream below gets a
    // build of the same sizes, which must give the same bytes.
    const std::vector<std::uint64_t> sizes{700, 300, 5};
    {
        testing::stderr_capture capture;
        build(sizes, path("reference"));
    }
    const std::string reference = read_file(path("reference.bin"));
    ASSERT_EQ(reference.size(), 1005u * 16);

    // With its read end closed, the pipe makes a write fail with EPIPE and raises SIGPIPE in the
    // writer.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    // Opens normally, but a write to it fails with ENOSPC, as on a full disk.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    // The name is both the output prefix and the label of a failed check, so the three builds
    // leave separate files.
    for (const auto& [name, fd] : {std::pair{"closed", -1}, {"pipe", ends[1]}, {"full", full}}) {
        const std::string prefix = path(name);
        {
            const stderr_redirect redirect(fd);
            build(sizes, prefix);
        }
        EXPECT_EQ(read_file(prefix + ".bin"), reference) << name;
        EXPECT_TRUE(testing::file_exists(prefix + ".meta.json")) << name;
    }
    ::close(ends[1]);
    ::close(full);
    // A SIGPIPE that was blocked during a write and left pending would hit the host once it
    // unblocks the signal.
    EXPECT_FALSE(sigpipe_pending());
}

TEST_F(sample_display_test, calls_on_two_threads_each_finish_their_line) {
    std::string written;
    {
        testing::stderr_capture capture;
        // Standard error belongs to the whole process, so one capture sees both bars. The threads
        // may interleave their redraws in any order, hence the searches for the two final counts
        // instead of a comparison of the whole text.
        std::thread first([&] { build({200'000, 100'000}, path("first")); });
        std::thread second([&] { build({150'000, 50'000, 1}, path("second")); });
        first.join();
        second.join();
        written = capture.text();
    }
    EXPECT_EQ(read_file(path("first.bin")).size(), 300'000u * 16);
    EXPECT_EQ(read_file(path("second.bin")).size(), 200'001u * 16);
    EXPECT_TRUE(testing::file_exists(path("first.meta.json")));
    EXPECT_TRUE(testing::file_exists(path("second.meta.json")));
    EXPECT_NE(written.find("| 300000/300000 ["), std::string::npos);
    EXPECT_NE(written.find("| 200001/200001 ["), std::string::npos);
    EXPECT_EQ(testing::without_progress(written), "") << "nothing but the display was written";
}

// Standard error is a log file here, so the 100 columns must come from the child's controlling
// terminal.
TEST_F(sample_display_test, lines_take_the_width_of_the_controlling_terminal) {
    const pseudo_terminal terminal(24, 100);
    ASSERT_FALSE(terminal.device().empty());
    const std::string log = path("stderr");
    const std::string prefix = path("blend");
    EXPECT_EQ(run_in_child({.stderr_file = log, .controlling_tty = terminal.device()},
                           [&] {
                               build({5000, 20}, prefix);
                               return std::string("done");
                           }),
              "done");
    const std::string written = read_file(log);
    const std::string opening = "  0%|0";
    ASSERT_TRUE(written.starts_with("\x1b[?25l\x1b[1G" + opening)) << written;
    // 6 bytes hide the cursor and 4 move it to column 1, so the line starts at byte 10. Its 100
    // ASCII characters put the sequence that shows the cursor at byte 110.
    const std::string first_line = written.substr(10, 100);
    EXPECT_TRUE(first_line.ends_with("| 0/5020 [00:00<?, ?it/s]")) << first_line;
    EXPECT_EQ(written.substr(110, 6), "\x1b[?25h");
    // The last move to column 1 begins the closing line. Looking from there keeps an earlier
    // redraw from satisfying the checks.
    const std::size_t final_line = written.rfind("\x1b[1G");
    EXPECT_TRUE(written.substr(final_line).starts_with("\x1b[1G100%|#")) << written;
    EXPECT_NE(written.find("| 5020/5020 [", final_line), std::string::npos);
    EXPECT_TRUE(written.ends_with("it/s]\n"));
}

TEST_F(sample_display_test, without_a_terminal_lines_take_the_width_tput_prints) {
    const std::string log = path("stderr");
    const std::string prefix = path("blend");
    EXPECT_EQ(run_in_child({.path_variable = tput_printing("123"),
                            .stdout_file = path("stdout"),
                            .stderr_file = log},
                           [&] {
                               build({3, 1}, prefix);
                               return std::string("done");
                           }),
              "done");
    const std::string written = read_file(log);
    // 6 characters before the gap, 95 spaces and 22 characters after it make 123. The total is 3 +
    // 1 = 4.
    const std::string line = "  0%|0" + std::string(95, ' ') + "| 0/4 [00:00<?, ?it/s]";
    ASSERT_EQ(line.size(), 123u);
    const std::string redraw = "\x1b[?25l\x1b[1G" + line + "\x1b[?25h";
    // The opening and the first step draw the same line, because the first step is not yet counted
    // when it redraws.
    EXPECT_TRUE(written.starts_with(redraw + redraw)) << written;
    EXPECT_TRUE(written.ends_with("it/s]\n"));
    EXPECT_EQ(written.substr(written.rfind("\x1b[1G") + 4).size(), 124u) << "123 columns + LF";
}

}  // namespace
}  // namespace blendindex
