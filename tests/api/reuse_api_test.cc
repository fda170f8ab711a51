// A build with reuse: the lock that makes builders of a prefix take turns, the wait for it and its
// cancellation, and the index that is kept only when it is exactly what the build would write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/entry_point.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace blendindex {
namespace {

using testing::read_file;
using testing::write_file;

// What one build handed back, copied out of the C buffers so that it outlives the call and can
// cross from a builder thread.
struct outcome final {
    int status;
    std::string message;
    // 1 when the index was kept, 0 when it was written or the build failed, and -1 if the call
    // left it unset.
    int reused;
};

// An exclusive flock on a lock file through a descriptor of its own, as another build holds it.
class held_lock final {
  public:
    // flock belongs to the open file description, so this separate open conflicts with a build in
    // the same process just as another process would. LOCK_NB makes a lock that is already taken
    // fail the test at once instead of hanging it.
    explicit held_lock(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
    }
    ~held_lock() { release(); }
    held_lock(const held_lock&) = delete;
    held_lock& operator=(const held_lock&) = delete;
    // Closing the only descriptor drops the lock. The -1 makes a second call, such as the
    // destructor's after an early release, do nothing, so a number that another thread has since
    // been given is not closed.
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

class reuse_test : public testing::temp_dir_test {
  protected:
    void SetUp() override {
        temp_dir_test::SetUp();
        prefix = path("x");
        // The initialiser fills the whole structure, so the settings of the tests come after it.
        // With NONE a build prints nothing, and standard error can be compared with an empty
        // string.
        blendindex_build_options_init(&options);
        options.progress = BLENDINDEX_PROGRESS_NONE;
        options.reuse = 1;
    }

    // Runs one build with the options as they stand. options.reused points at a local that ends
    // with the call, so each call sets it again, and a copy of the options needs a pointer of its
    // own.
    outcome build(const std::vector<std::uint64_t>& sizes) {
        char message[512];
        int reused = -1;
        options.reused = &reused;
        const int status = run_build(sizes.data(), sizes.size(), prefix.data(), prefix.size(),
                                     &options, message, sizeof message, nullptr);
        return {status, message, reused};
    }

    // A callback build whose lock waits are counted; on_wait runs at each.
    void count_waits(std::function<void()> on_wait = {}) {
        // The callbacks are plain function pointers and cannot capture, so the function is kept in
        // the fixture and found again through progress_context.
        waiting = std::move(on_wait);
        options.progress = BLENDINDEX_PROGRESS_CALLBACK;
        options.progress_callback = [](void*, std::uint64_t, std::uint64_t) { return 0; };
        options.progress_context = this;
        options.lock_wait_callback = [](void* context) {
            auto* test = static_cast<reuse_test*>(context);
            ++test->waits;
            // Without on_wait the function is empty, and calling it would throw through the build.
            if (test->waiting) test->waiting();
        };
    }

    std::string prefix;
    blendindex_build_options options;
    // Atomic because the builder's thread counts while the test's thread polls.
    std::atomic<int> waits{0};
    std::function<void()> waiting;
};

// Both blends share one prefix, so the weighted pass starts over the plain index and its first
// build must write again.
TEST_F(reuse_test, keeps_an_exact_index_without_writing_anything) {
    const double weights[] = {1, 3};
    for (const int blend : {BLENDINDEX_BLEND_PLAIN, BLENDINDEX_BLEND_WEIGHTED}) {
        SCOPED_TRACE(blend);
        options.blend = blend;
        options.weights = weights;
        options.samples = 8;
        const outcome first = build({3, 1});
        ASSERT_EQ(first.status, BLENDINDEX_OK) << first.message;
        EXPECT_EQ(first.reused, 0);
        // The stamps include the lock file, which stays behind after a build; the second build
        // must leave that alone too.
        const auto before = testing::directory_stamps(dir());
        EXPECT_EQ(before.count("x.lock"), 1u);

        testing::stderr_capture capture;
        const outcome again = build({3, 1});
        EXPECT_EQ(again.status, BLENDINDEX_OK) << again.message;
        EXPECT_EQ(again.reused, 1);
        EXPECT_EQ(again.message, "");
        EXPECT_TRUE(testing::directory_stamps(dir()) == before)
            << "a kept index is not touched, nor its directory";
        EXPECT_EQ(capture.text(), "");
    }
}

// Whatever differs from what the build would write is built again, and the new index is whole.
TEST_F(reuse_test, rebuilds_an_index_that_differs_in_any_file) {
    const double weights[] = {1, 3};
    struct change final {
        std::string name;
        int blend;  // of the build that follows the change
        std::function<void()> apply;
    };
    // The strings are captured by value because the returned function runs later, when the
    // arguments of put are gone.
    const auto put = [&](const std::string& suffix, const std::string& text) {
        return [this, suffix, text] { write_file(prefix + suffix, text); };
    };
    // Each row spoils a fresh plain index of {3, 1}, which has four records of 16 bytes, 64 in
    // all. Cutting the file to 48 bytes leaves three of them.
    for (const change& c : {
             change{"other sizes of the same total", BLENDINDEX_BLEND_PLAIN,
                    [&] {
                        // The total is still 4, so the meta file and the length of the index file
                        // stay the same and only the sizes tell the two builds apart.
                        const std::vector<std::uint64_t> other = {2, 2};
                        options.blend = BLENDINDEX_BLEND_PLAIN;
                        ASSERT_EQ(build(other).status, BLENDINDEX_OK);
                    }},
             change{"the input file spaced out", BLENDINDEX_BLEND_PLAIN,
                    put(".input.json", "[3, 1]")},
             change{"the meta file with a key more", BLENDINDEX_BLEND_PLAIN,
                    put(".meta.json", R"({"dtype":"uint64","total_count":4,"shape":[4,2],"v":1})")},
             change{"the index file a record short", BLENDINDEX_BLEND_PLAIN,
                    [&] { ASSERT_EQ(::truncate((prefix + ".bin").c_str(), 48), 0); }},
             change{"no meta file", BLENDINDEX_BLEND_PLAIN,
                    [&] { ASSERT_EQ(::unlink((prefix + ".meta.json").c_str()), 0); }},
             change{"a description beside a plain index", BLENDINDEX_BLEND_PLAIN,
                    put(".blend.json", R"({"sizes":[3,1],"epochs":[1.0,1.0],"counts":[3,1]})")},
             change{"a weighted build over a plain index", BLENDINDEX_BLEND_WEIGHTED, [] {}},
         }) {
        SCOPED_TRACE(c.name);
        // An earlier row may have left the weighted blend set. From the second row on, this build
        // can find the index that the row before left, so only its status is checked.
        options.blend = BLENDINDEX_BLEND_PLAIN;
        ASSERT_EQ(build({3, 1}).status, BLENDINDEX_OK);
        // A failed ASSERT inside apply returns from that function only, and the row goes on.
        c.apply();
        options.blend = c.blend;
        options.weights = weights;
        options.samples = 8;
        const outcome rebuilt = build({3, 1});
        EXPECT_EQ(rebuilt.status, BLENDINDEX_OK) << rebuilt.message;
        EXPECT_EQ(rebuilt.reused, 0);
        const bool weighted = c.blend == BLENDINDEX_BLEND_WEIGHTED;
        // Weights 1 and 3 share 8 samples as 8*1/4 = 2 and 8*3/4 = 6. Eight records of 16 bytes
        // make 128, against 64 for the plain index.
        EXPECT_EQ(read_file(prefix + ".input.json"), weighted ? "[2,6]" : "[3,1]");
        EXPECT_EQ(read_file(prefix + ".bin").size(), weighted ? 128u : 64u);
        // A plain rebuild has to remove the planted description as well, not just leave it unread.
        EXPECT_EQ(testing::file_exists(prefix + ".blend.json"), weighted);
        EXPECT_EQ(build({3, 1}).reused, 1) << "and is kept by the next build";
    }
}

// A reuse build waits for the builder that holds the lock, says so once, and then finds the
// index that builder left.
TEST_F(reuse_test, waits_for_the_lock_and_says_so_once_in_each_mode) {
    ASSERT_EQ(build({3, 1}).status, BLENDINDEX_OK);
    // CALLBACK comes last because count_waits leaves its callbacks in the options for whatever
    // follows.
    for (const int progress :
         {BLENDINDEX_PROGRESS_LINE, BLENDINDEX_PROGRESS_NONE, BLENDINDEX_PROGRESS_CALLBACK}) {
        SCOPED_TRACE(progress);
        waits = 0;
        if (progress == BLENDINDEX_PROGRESS_CALLBACK) {
            count_waits();
        } else {
            options.progress = progress;
        }
        testing::stderr_capture capture;
        // Taken before the thread starts; otherwise the build could get the lock first and not
        // wait at all.
        held_lock other(prefix + ".lock");
        outcome waited{};
        std::thread builder([&] { waited = build({3, 1}); });
        // The wait has started once the callback has come or the line is out; NONE gives no
        // sign, and is let go after a while.
        const std::string line = "Waiting for " + prefix + ".lock, held by another build.\n";
        // Gives up after 2000 sleeps of 10 ms, about 20 seconds, so a missing sign fails the
        // checks below instead of hanging. NONE leaves after ten sleeps, about 100 ms.
        for (int i = 0; i < 2000; ++i) {
            if (progress == BLENDINDEX_PROGRESS_NONE ? i == 10
                                                     : waits > 0 || capture.text() == line) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The release must come before the join, since the builder cannot end while the lock is
        // held. The join in turn makes waited readable here.
        other.release();
        builder.join();
        EXPECT_EQ(waited.status, BLENDINDEX_OK) << waited.message;
        EXPECT_EQ(waited.reused, 1);
        EXPECT_EQ(waits, progress == BLENDINDEX_PROGRESS_CALLBACK ? 1 : 0);
        EXPECT_EQ(capture.text(), progress == BLENDINDEX_PROGRESS_LINE ? line : "");
    }
}

TEST_F(reuse_test, the_cancel_flag_ends_the_wait_and_leaves_the_index_alone) {
    ASSERT_EQ(build({3, 1}).status, BLENDINDEX_OK);
    const auto before = testing::directory_stamps(dir());
    int cancel = 0;
    options.cancel = &cancel;
    // The flag is raised from inside the wait callback, so the cancellation is certain to fall
    // after the wait began, with no sleep to tune.
    count_waits([&] { __atomic_store_n(&cancel, 1, __ATOMIC_RELAXED); });
    // Held to the end of the test, so only the flag can end the wait. The file exists from the
    // first build, and opening it leaves the stamps as they were.
    held_lock other(prefix + ".lock");
    testing::stderr_capture capture;
    // Other sizes: without the lock the build would replace the index.
    const outcome cancelled = build({2, 2});
    EXPECT_EQ(cancelled.status, BLENDINDEX_CANCELLED);
    EXPECT_EQ(
        cancelled.message,
        "Failed to lock blended data set index.: cancelled while waiting for " + prefix + ".lock");
    EXPECT_EQ(cancelled.reused, 0);
    EXPECT_EQ(waits, 1);
    EXPECT_TRUE(testing::directory_stamps(dir()) == before);
    EXPECT_EQ(capture.text(), "");
}

// Builders that start together take turns: one writes the index, the others keep it.
TEST_F(reuse_test, builders_of_one_prefix_take_turns) {
    constexpr int builders = 4;
    std::vector<outcome> outcomes(builders);
    std::vector<std::thread> threads;
    for (int b = 0; b < builders; ++b) {
        threads.emplace_back([&, b] {
            // Each thread needs its own copy, or all would report through one reused pointer. The
            // outcomes are sized beforehand, so each thread writes an element that does not move.
            blendindex_build_options own = options;
            int reused = -1;
            own.reused = &reused;
            const std::vector<std::uint64_t> sizes = {300, 100};
            char message[256];
            outcomes[b].status = run_build(sizes.data(), sizes.size(), prefix.data(), prefix.size(),
                                           &own, message, sizeof message, nullptr);
            outcomes[b].message = message;
            outcomes[b].reused = reused;
        });
    }
    for (std::thread& thread : threads) thread.join();
    int written = 0;
    for (const outcome& o : outcomes) {
        EXPECT_EQ(o.status, BLENDINDEX_OK) << o.message;
        // A call that left reused at -1 is not counted, so it cannot pass for the one writer.
        written += o.reused == 0;
    }
    EXPECT_EQ(written, 1);
    EXPECT_EQ(read_file(prefix + ".input.json"), "[300,100]");
}

TEST_F(reuse_test, a_lock_file_that_cannot_be_opened_fails_the_build_before_any_file) {
    ASSERT_EQ(build({3, 1}).status, BLENDINDEX_OK);
    ASSERT_EQ(::unlink((prefix + ".lock").c_str()), 0);
    // A directory in the place of the lock file makes the open fail even for root, whom permission
    // bits would not stop. The file left by the first build has to go first, or mkdir would fail.
    ASSERT_EQ(::mkdir((prefix + ".lock").c_str(), 0700), 0);
    const auto before = testing::directory_stamps(dir());
    testing::stderr_capture capture;
    // Other sizes again: with {3, 1} a build that went on without the lock would keep the index,
    // and the stamps would not show it.
    const outcome failed = build({2, 2});
    EXPECT_EQ(failed.status, BLENDINDEX_IO_ERROR);
    EXPECT_EQ(failed.reused, 0);
    EXPECT_EQ(failed.message, "Failed to lock blended data set index.: " + prefix +
                                  ".lock: cannot open the lock file: Is a directory (os error 21)");
    EXPECT_TRUE(testing::directory_stamps(dir()) == before);
    EXPECT_EQ(capture.text(), "");
}

}  // namespace
}  // namespace blendindex
