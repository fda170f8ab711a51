// Arguments a host may get wrong, through the exported entry point: each ends in the documented
// files or in a diagnostic, and nothing that was there before is lost.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "blendindex.h"
#include "support/child_process.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace blendindex {
namespace {

namespace fs = std::filesystem;
using testing::file_exists;
using testing::meta_text;
using testing::read_file;

const std::string create_failed = "Failed to create blended data set index input.json file.: ";

class bad_input_test : public testing::temp_dir_test {
  protected:
    // Calls sample and returns standard error without the progress display.
    static std::string call(const std::uint64_t* sizes, std::size_t count,
                            const std::string& prefix) {
        testing::stderr_capture capture;
        sample(sizes, count, prefix.data(), prefix.size());
        return testing::without_progress(capture.text());
    }
    static std::string call(const std::vector<std::uint64_t>& sizes, const std::string& prefix) {
        return call(sizes.data(), sizes.size(), prefix);
    }
    // The names in dir(), as raw bytes.
    std::set<std::string> names() const {
        std::set<std::string> found;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir())) {
            found.insert(entry.path().filename().string());
        }
        return found;
    }
};

TEST_F(bad_input_test, no_sizes_through_a_null_pointer_give_an_empty_index) {
    EXPECT_EQ(call(nullptr, 0, path("empty")), "");
    EXPECT_EQ(read_file(path("empty.input.json")), "[]");
    EXPECT_EQ(read_file(path("empty.bin")), "");
    EXPECT_EQ(read_file(path("empty.meta.json")), meta_text(0));
}

TEST_F(bad_input_test, a_prefix_that_is_not_utf8_is_used_byte_for_byte) {
    const std::string name = "\xff\xfe\x80-blend";
    EXPECT_EQ(call({3, 1}, path(name)), "");
    EXPECT_EQ(names(),
              (std::set<std::string>{name + ".bin", name + ".input.json", name + ".meta.json"}));
    EXPECT_EQ(read_file(path(name + ".meta.json")), meta_text(4));
}

// Prefixes that name no place to create a file fail before anything is written.
TEST_F(bad_input_test, a_prefix_that_names_no_creatable_file_fails_at_the_start) {
    fs::create_symlink(path("no-such-directory"), path("dangling"));
    struct start_case final {
        std::string prefix;
        std::string cause;
    };
    for (const start_case& c : {
             start_case{path(std::string(5000, 'a')), "File name too long (os error 36)"},
             start_case{path("dangling/blend"), "No such file or directory (os error 2)"},
         }) {
        EXPECT_EQ(call({3, 1}, c.prefix), create_failed + c.cause + "\n");
        EXPECT_EQ(names(), std::set<std::string>{"dangling"});
    }
}

// A dangling link is a name like any other: the prefix is only the start of the three names, and
// an output name that is a link is opened through it, which creates its target. A stale meta
// file is removed, not followed, so a meta link is replaced by the file itself.
TEST_F(bad_input_test, dangling_links_are_followed_like_any_path) {
    fs::create_symlink(path("nowhere"), path("link"));
    EXPECT_EQ(call({3, 1}, path("link")), "");
    EXPECT_FALSE(file_exists(path("nowhere")));
    EXPECT_EQ(read_file(path("link.meta.json")), meta_text(4));

    fs::create_directory(path("targets"));
    fs::create_symlink(path("targets/index"), path("blend.bin"));
    fs::create_symlink(path("targets/meta"), path("blend.meta.json"));
    EXPECT_EQ(call({3, 1}, path("blend")), "");
    EXPECT_EQ(read_file(path("targets/index")).size(), 64u);
    EXPECT_TRUE(fs::is_symlink(path("blend.bin")));
    EXPECT_FALSE(file_exists(path("targets/meta")));
    EXPECT_FALSE(fs::is_symlink(path("blend.meta.json")));
    EXPECT_EQ(read_file(path("blend.meta.json")), meta_text(4));
}

// Root may write anywhere, so the call runs as an unprivileged user in a child when the tests
// run as root. A complete index of an earlier call in the directory stays as it was.
TEST_F(bad_input_test,
       a_directory_without_write_permission_fails_at_the_start_and_keeps_its_files) {
    const std::string locked = path("locked");
    fs::create_directory(locked);
    ASSERT_EQ(call({2, 1}, locked + "/blend"), "");
    const std::string before[] = {read_file(locked + "/blend.input.json"),
                                  read_file(locked + "/blend.bin"),
                                  read_file(locked + "/blend.meta.json")};
    fs::permissions(dir(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                fs::perms::others_exec);

    const std::string stderr_file = path("stderr");
    const std::string outcome = testing::run_in_child({.stderr_file = stderr_file}, [&] {
        constexpr uid_t nobody = 65534;
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
             ::setresuid(nobody, nobody, nobody) != 0)) {
            return std::string("cannot drop root");
        }
        const std::uint64_t sizes[] = {3, 1};
        const std::string prefix = locked + "/blend";
        sample(sizes, 2, prefix.data(), prefix.size());
        return std::string("called");
    });
    if (outcome == "cannot drop root") GTEST_SKIP() << "running as root without CAP_SETUID";
    ASSERT_EQ(outcome, "called");
    // The meta file cannot be removed, so the diagnostic says so: the host must not take the
    // meta file that stays for the outcome of this call.
    EXPECT_EQ(testing::without_progress(read_file(stderr_file)),
              "Failed to remove stale blended data set index meta.json file.: Permission denied "
              "(os error 13)\n");
    EXPECT_EQ(read_file(locked + "/blend.input.json"), before[0]);
    EXPECT_EQ(read_file(locked + "/blend.bin"), before[1]);
    EXPECT_EQ(read_file(locked + "/blend.meta.json"), before[2]);
}

}  // namespace
}  // namespace blendindex
