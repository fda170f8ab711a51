/*
 * Checks when an index on disk may stand in for a new build, and how the lock on a prefix behaves.
 * The reuse tests begin with an index that is accepted, then change the request or one of the
 * files and expect a refusal. The lock tests compete for the lock from a second open of the lock
 * file, which conflicts even inside one process because flock locks belong to the open file
 * description.
 */
#include "index_reuse.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "index_files_fixture.h"

namespace blendindex::tool {
namespace {

using blendindex::testing::file_exists;
using blendindex::testing::read_file;
using blendindex::testing::write_file;

class index_reuse_test : public testing::index_files_test {};

// The options of a build of the blend of sizes that makes counts: plain, or epochs.
blendindex_build_options options_for(const double* epochs) {
    blendindex_build_options options;
    blendindex_build_options_init(&options);
    if (epochs != nullptr) {
        options.blend = BLENDINDEX_BLEND_EPOCHS;
        // The struct takes the pointer, so the caller's array must outlive the returned options.
        options.epochs = epochs;
    }
    return options;
}

TEST_F(index_reuse_test, a_complete_index_of_the_same_blend_is_found) {
    const std::string prefix = build({3, 1});
    const std::vector<std::uint64_t> counts{3, 1};
    const blendindex_build_options plain = options_for(nullptr);
    // A plain build draws each sample once, so the counts equal the sizes and one vector serves
    // for both arguments.
    EXPECT_TRUE(is_complete_index(prefix, counts, counts, plain));

    // Other sizes of the same total, and a blend of the same counts, are other indexes.
    const std::vector<std::uint64_t> other{2, 2};
    EXPECT_FALSE(is_complete_index(prefix, other, other, plain));
    const double once[] = {1.0, 1.0};
    // One epoch of each dataset gives the counts 3 and 1 again, so the records would be the same.
    // What differs is that no blend description lies beside this index.
    EXPECT_FALSE(is_complete_index(prefix, counts, counts, options_for(once)));
    EXPECT_FALSE(is_complete_index(path("missing"), counts, counts, plain));
}

TEST_F(index_reuse_test, anything_short_of_what_a_build_writes_is_built_again) {
    const std::vector<std::uint64_t> counts{3, 1};
    const double once[] = {1.0, 1.0};
    // Must agree with the epochs in once, or the check before the damage would already fail.
    const std::string description = R"({"sizes":[3,1],"epochs":[1.0,1.0],"counts":[3,1]})";
    const struct {
        const char* what;
        std::string file;
        std::string content;  // written over the file; empty: the file is removed
        bool blend;           // the build is of epochs {1, 1}, its description written first
    } cases[] = {
        {"no meta file", ".meta.json", "", false},
        {"a meta file of another total", ".meta.json",
         R"({"dtype":"uint64","total_count":5,"shape":[5,2]})", false},
        {"an index file cut short", ".bin", std::string(48, '\0'), false},
        {"a blend description beside a plain index", ".blend.json", description, false},
        {"no blend description for a blend", ".blend.json", "", true},
        {"another blend description", ".blend.json",
         R"({"sizes":[3,2],"epochs":[1.0,0.5],"counts":[3,1]})", true},
    };
    // The damage is kept small where it can be. 48 bytes are three whole records of 16 where four
    // are due, and the other description, 3 x 1.0 and 2 x 0.5, still gives the counts 3 and 1.
    for (const auto& c : cases) {
        // Building again over the same prefix restores the files that the round before damaged.
        const std::string prefix = build({3, 1});
        if (c.blend) write_file(prefix + ".blend.json", description);
        const blendindex_build_options options = options_for(c.blend ? once : nullptr);
        // Shows that the index was accepted until now, so that the refusal below can be put down
        // to the damage alone.
        ASSERT_TRUE(is_complete_index(prefix, counts, counts, options)) << c.what;
        if (c.content.empty()) {
            ::unlink((prefix + c.file).c_str());
        } else {
            write_file(prefix + c.file, c.content);
        }
        EXPECT_FALSE(is_complete_index(prefix, counts, counts, options)) << c.what;
        ::unlink((prefix + ".blend.json").c_str());
    }
}

// Whether another open file description can take the lock now.
bool lock_is_free(const std::string& path) {
    // A missing file counts as not free, the same answer as for a held lock.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // LOCK_NB makes a held lock fail at once where flock would otherwise wait. If the probe does
    // get the lock, closing fd gives it up again.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

TEST_F(index_reuse_test, the_lock_is_held_while_the_object_lives_and_its_file_stays) {
    const std::string prefix = path("blend");
    std::string error;
    {
        prefix_lock lock;
        ASSERT_EQ(lock.acquire(prefix, nullptr, {}, error), prefix_lock::outcome::locked) << error;
        EXPECT_FALSE(lock_is_free(prefix + ".lock"));
    }
    // If the file were removed on release, a waiter could lock the old file while a newcomer
    // creates and locks a new one, and both would hold the prefix.
    EXPECT_TRUE(file_exists(prefix + ".lock"));
    EXPECT_TRUE(lock_is_free(prefix + ".lock"));

    // The directory does not exist, so the lock file cannot be created and the error carries the
    // system's text.
    prefix_lock elsewhere;
    EXPECT_EQ(elsewhere.acquire(path("missing/blend"), nullptr, {}, error),
              prefix_lock::outcome::failed);
    EXPECT_EQ(error,
              path("missing/blend") +
                  ".lock: cannot open the lock file: No such file or directory (os error 2)");
}

TEST_F(index_reuse_test, a_held_lock_is_said_once_and_waited_for_or_left_on_cancel) {
    const std::string prefix = path("blend");
    const int holder = ::open((prefix + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    std::string error;
    int told = 0;
    int cancel = 0;
    {
        // Cancelled while waiting: the lock is not taken.
        prefix_lock lock;
        // The callback itself sets the flag, so the test needs no second thread: the holder keeps
        // the lock throughout, and cancelling is the one way out of the wait.
        EXPECT_EQ(lock.acquire(
                      prefix, &cancel, [&] { ++told, cancel = 1; }, error),
                  prefix_lock::outcome::interrupted);
        EXPECT_EQ(told, 1);
    }
    // The holder lets go after the waiter has polled a few times: it is told once, then locks.
    told = 0;
    // Left at 1, the flag would end the second wait as well.
    cancel = 0;
    std::thread release;
    prefix_lock lock;
    EXPECT_EQ(lock.acquire(
                  prefix, &cancel,
                  [&] {
                      ++told;
                      // Started from the callback, so the lock is sure to be still held when
                      // acquire first tries it. Closing the holder's only descriptor releases it.
                      release = std::thread([holder] {
                          std::this_thread::sleep_for(std::chrono::milliseconds(100));
                          ::close(holder);
                      });
                  },
                  error),
              prefix_lock::outcome::locked);
    // A thread that is still joinable when destroyed ends the program. After the join the holder
    // is also known to be gone, so the last check can only meet the lock taken here.
    release.join();
    EXPECT_EQ(told, 1);
    EXPECT_FALSE(lock_is_free(prefix + ".lock"));
}

}  // namespace
}  // namespace blendindex::tool
