// The shared library in a child host whose writes fail on purpose: every write on every output
// file and on standard error is hit in turn by each kind of fault, and the files left behind are
// compared byte for byte with those of an undisturbed call.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

extern char** environ;

namespace blendindex {
namespace {

using testing::file_exists;
using testing::read_file;

// What a call left under its prefix: file suffix to content, for the files that exist.
using file_set = std::map<std::string, std::string>;

const char* const suffixes[] = {".input.json", ".bin", ".meta.json"};

// "" when the sets are equal, else the first difference in a few words: the files are too large
// to print whole.
std::string difference(const file_set& got, const file_set& expected) {
    for (const char* suffix : suffixes) {
        const auto g = got.find(suffix);
        const auto e = expected.find(suffix);
        if ((g == got.end()) != (e == expected.end())) {
            return std::string(suffix) + (g == got.end() ? " is missing" : " should not exist");
        }
        if (g == got.end() || g->second == e->second) continue;
        const auto [at, unused] =
            std::mismatch(g->second.begin(), g->second.end(), e->second.begin(), e->second.end());
        return std::string(suffix) + " holds " + std::to_string(g->second.size()) +
               " bytes instead of " + std::to_string(e->second.size()) + ", differing from byte " +
               std::to_string(at - g->second.begin());
    }
    return "";
}

struct fault final {
    std::string target;  // a descriptor number, or the file suffix of an output file
    long nth;            // the write on target that misbehaves, from 1
    std::string kind;    // none, eintr, partial, zero, eio or enospc
};

struct host_run final {
    std::string diagnostic;  // standard error without the progress display
    file_set files;
    long target_writes = 0;  // how many writes the target saw
};

class write_faults_test : public testing::temp_dir_test {
  protected:
    // The index is big enough that the input file and the index file each take more than one
    // write of the 8192-byte buffer: 2201 records, and an input file of 8412 bytes.
    void SetUp() override {
        if (BLENDINDEX_EMULATED_TESTS) {
            GTEST_SKIP() << "the host runs under an emulator, into which the write-fault shim "
                            "would be preloaded instead of into the host";
        }
        temp_dir_test::SetUp();
        sizes_ = {"1500", "700", "1"};
        sizes_.resize(3 + 4200, "0");
        reference_ = run("reference", {"2", 1, "none"});
        ASSERT_EQ(reference_.diagnostic, "");
        ASSERT_EQ(reference_.files.size(), 3u);
        ASSERT_EQ(reference_.files[".input.json"].size(), 8412u);
        ASSERT_EQ(reference_.files[".bin"].size(), 2201u * 16);
    }

    // Runs the host under the fault on a fresh prefix that holds only a stale meta file, as an
    // earlier complete call would have left it.
    host_run run(const std::string& name, const fault& injected) {
        const std::string prefix = path(name);
        testing::write_file(prefix + ".meta.json", R"({"dtype":"uint64","total_count":1,)"
                                                   R"("shape":[1,2]})");
        const std::string count_file = path(name + ".count");
        const std::string stderr_file = path(name + ".stderr");

        std::string preload = std::string(SANITIZER_RUNTIME) + " " + WRITE_FAULT_SHIM;
        std::vector<std::string> environment = {
            "LD_PRELOAD=" + preload,
            "WRITE_FAULT=" + injected.target + " " + std::to_string(injected.nth) + " " +
                injected.kind,
            "WRITE_FAULT_COUNT=" + count_file,
        };
        for (char** variable = environ; *variable != nullptr; ++variable) {
            if (!std::string_view(*variable).starts_with("LD_PRELOAD=")) {
                environment.emplace_back(*variable);
            }
        }
        std::vector<std::string> arguments = {FAULT_HOST, prefix};
        arguments.insert(arguments.end(), sizes_.begin(), sizes_.end());

        const int status = testing::run_program(arguments, environment, stderr_file);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the host survives";

        host_run result;
        result.diagnostic = testing::without_progress(read_file(stderr_file));
        for (const char* suffix : suffixes) {
            if (file_exists(prefix + suffix)) result.files[suffix] = read_file(prefix + suffix);
        }
        if (file_exists(count_file)) result.target_writes = std::stol(read_file(count_file));
        return result;
    }

    // The number of writes that target sees in an undisturbed call.
    long writes_on(const std::string& target) {
        return run("count" + target, {target, 0, "none"}).target_writes;
    }

    const file_set& reference() const { return reference_.files; }

  private:
    std::vector<std::string> sizes_;
    host_run reference_;
};

// The output files and standard error, each with the writes an undisturbed call makes on it.
TEST_F(write_faults_test, interrupted_and_short_writes_lose_and_repeat_nothing) {
    for (const std::string target : {".input.json", ".bin", ".meta.json", "2"}) {
        const long writes = writes_on(target);
        ASSERT_GT(writes, 0) << target;
        for (const std::string kind : {"eintr", "partial"}) {
            for (long nth = 1; nth <= writes; ++nth) {
                SCOPED_TRACE(target + " write " + std::to_string(nth) + " " + kind);
                const host_run got = run("transient", {target, nth, kind});
                EXPECT_EQ(got.diagnostic, "");
                EXPECT_EQ(difference(got.files, reference()), "");
            }
        }
    }
}

TEST_F(write_faults_test, a_failed_write_ends_the_call_with_its_step_and_leaves_what_was_written) {
    const std::string input_write = "Failed to write to blended data set index input.json file.";
    const std::string record_write = "Failed to write blended data set index bin file.";
    const std::string index_flush = "Failed to flush blended data set index bin file.";
    const std::string meta_write = "Failed to write blended data set meta.json file";
    const std::map<std::string, std::string> descriptions = {
        {"eio", "Input/output error (os error 5)"},
        {"enospc", "No space left on device (os error 28)"},
        {"zero", "failed to write whole buffer"},
    };
    // The index file's last write is the flush after the loop; the input and meta files are
    // written out in full before the index file or once it is complete.
    EXPECT_EQ(writes_on(".input.json"), 2);
    const long index_writes = writes_on(".bin");
    EXPECT_EQ(index_writes, 5);
    EXPECT_EQ(writes_on(".meta.json"), 1);
    struct step final {
        std::string target;
        long nth;
        std::string message;
    };
    std::vector<step> steps = {{".input.json", 1, input_write}, {".input.json", 2, input_write}};
    for (long nth = 1; nth < index_writes; ++nth) steps.push_back({".bin", nth, record_write});
    steps.push_back({".bin", index_writes, index_flush});
    steps.push_back({".meta.json", 1, meta_write});

    for (const step& s : steps) {
        for (const auto& [kind, description] : descriptions) {
            SCOPED_TRACE(s.target + " write " + std::to_string(s.nth) + " " + kind);
            const host_run got = run("failing", {s.target, s.nth, kind});
            EXPECT_EQ(got.diagnostic, s.message + ": " + description + "\n");
            EXPECT_FALSE(got.files.contains(".meta.json")) << "a failed call leaves no meta file";

            // Files written before the failing one are whole; the failing one holds the bytes of
            // the writes before the failing write, unchanged.
            file_set expected = reference();
            expected.erase(".meta.json");
            if (s.target == ".input.json") expected.erase(".bin");
            if (s.target != ".meta.json") {
                const std::string& whole = reference().at(s.target);
                const std::string& left =
                    got.files.contains(s.target) ? got.files.at(s.target) : std::string();
                EXPECT_TRUE(whole.starts_with(left) && left.size() < whole.size());
                if (s.target == ".bin") {
                    EXPECT_EQ(left.size(), static_cast<std::size_t>(s.nth - 1) * 8192);
                }
                expected[s.target] = left;
            }
            EXPECT_EQ(difference(got.files, expected), "");
        }
    }
}

TEST_F(write_faults_test, failed_writes_on_standard_error_never_change_the_files) {
    const long writes = writes_on("2");
    for (const std::string kind : {"eio", "enospc", "zero"}) {
        for (long nth = 1; nth <= writes; ++nth) {
            SCOPED_TRACE("standard error write " + std::to_string(nth) + " " + kind);
            EXPECT_EQ(difference(run("display", {"2", nth, kind}).files, reference()), "");
        }
    }
}

}  // namespace
}  // namespace blendindex
