/*
 * Builds small indexes with the library, changes one file at a time, and checks when
 * is_complete_index still accepts them for reuse. It holds the files at a prefix against the
 * expected counts and blend description. The last test covers prefix_lock, whose lock on
 * PREFIX.lock is probed through a second open of the same file.
 */
#include "index_reuse.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "index_files_fixture.h"

namespace blendindex::tool {
namespace {

using blendindex::testing::file_exists;
using blendindex::testing::read_file;
using blendindex::testing::write_file;

class index_reuse_test : public testing::index_files_test {};

TEST_F(index_reuse_test, a_complete_index_of_the_same_counts_is_found) {
    const std::string prefix = build({3, 1});
    const std::vector<std::uint64_t> counts{3, 1};
    EXPECT_TRUE(is_complete_index(prefix, counts, ""));

    // Other sizes of the same total, and a blend of the same counts, are other indexes.
    EXPECT_FALSE(is_complete_index(prefix, std::vector<std::uint64_t>{2, 2}, ""));
    EXPECT_FALSE(is_complete_index(prefix, std::vector<std::uint64_t>{3}, ""));
    // The counts match, but a blend is expected and no .blend.json lies beside the index.
    EXPECT_FALSE(
        is_complete_index(prefix, counts, R"({"sizes":[3,1],"epochs":[1.0,1.0],"counts":[3,1]})"));
    EXPECT_FALSE(is_complete_index(path("missing"), counts, ""));
}

TEST_F(index_reuse_test, anything_short_of_what_a_build_writes_is_built_again) {
    const std::vector<std::uint64_t> counts{3, 1};
    const std::string description = R"({"sizes":[3,1],"epochs":[1.0,1.0],"counts":[3,1]})";
    // The index file cut short has 48 bytes, three records of 16, where 3 + 1 samples need 64.
    const struct {
        const char* what;
        std::string file;
        std::string content;  // written over the file; empty: the file is removed
        std::string expected_description;
    } cases[] = {
        {"no meta file", ".meta.json", "", ""},
        {"a meta file of another total", ".meta.json",
         R"({"dtype":"uint64","total_count":5,"shape":[5,2]})", ""},
        {"an index file cut short", ".bin", std::string(48, '\0'), ""},
        {"the input file spelled otherwise", ".input.json", "[3, 1]", ""},
        {"a blend description beside a plain index", ".blend.json", description, ""},
        {"no blend description for a blend", ".blend.json", "", description},
        {"another blend description", ".blend.json",
         R"({"sizes":[3,1],"epochs":[1.0,1.5],"counts":[3,1]})", description},
    };
    for (const auto& c : cases) {
        // The cases share one prefix. Building again restores the files that the last case changed
        // or removed, while the blend description is unlinked at the end of each round so that it
        // cannot reach the next.
        const std::string prefix = build({3, 1});
        if (!c.expected_description.empty())
            write_file(prefix + ".blend.json", c.expected_description);
        // The index must be accepted before the change, or the refusal below would prove nothing
        // about that change.
        ASSERT_TRUE(is_complete_index(prefix, counts, c.expected_description)) << c.what;
        if (c.content.empty()) {
            ::unlink((prefix + c.file).c_str());
        } else {
            write_file(prefix + c.file, c.content);
        }
        EXPECT_FALSE(is_complete_index(prefix, counts, c.expected_description)) << c.what;
        ::unlink((prefix + ".blend.json").c_str());
    }
}

// Whether another open file description can take the lock now.
bool lock_is_free(const std::string& path) {
    // flock belongs to the open file description, so a second open conflicts with the lock even
    // within one process.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // LOCK_NB makes a held lock fail at once instead of blocking the test. A lock taken here is
    // released by the close.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

TEST_F(index_reuse_test, the_lock_is_held_while_the_object_lives_and_its_file_stays) {
    const std::string prefix = path("blend");
    std::string error;
    {
        prefix_lock lock;
        ASSERT_EQ(lock.acquire(prefix, nullptr, error), prefix_lock::outcome::locked) << error;
        EXPECT_FALSE(lock_is_free(prefix + ".lock"));
    }
    EXPECT_TRUE(file_exists(prefix + ".lock"));
    EXPECT_TRUE(lock_is_free(prefix + ".lock"));

    prefix_lock elsewhere;
    EXPECT_EQ(elsewhere.acquire(path("missing/blend"), nullptr, error),
              prefix_lock::outcome::failed);
    EXPECT_EQ(error,
              path("missing/blend") +
                  ".lock: cannot open the lock file: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace blendindex::tool
