// Many calls of sample at once, each with its own prefix, write what each would write alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "blendindex.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace blendindex {
namespace {

using testing::read_file;

class concurrent_calls_test : public testing::temp_dir_test {};

TEST_F(concurrent_calls_test, sixteen_threads_write_what_one_thread_writes) {
    constexpr int threads = 16;
    std::vector<std::vector<std::uint64_t>> sizes;
    for (std::uint64_t i = 0; i < threads; ++i) {
        // Each call gets different sizes, so output mixed up between calls would show. Call 0 has
        // {251, 1552, 0, 1}; call 15 has {4016, 97, 3, 1} followed by fifteen sizes of 15.
        sizes.push_back({(i + 1) * 251, (threads - i) * 97, i % 4, 1});
        sizes.back().resize(4 + i, i);  // from 4 to 19 datasets
    }
    const auto call = [&](int i, const std::string& prefix) {
        sample(sizes[i].data(), sizes[i].size(), prefix.data(), prefix.size());
    };

    std::string written;
    {
        testing::stderr_capture capture;
        for (int i = 0; i < threads; ++i) call(i, path("alone-" + std::to_string(i)));
        // Holds each thread until all sixteen have arrived, so that the calls overlap instead of
        // running as the threads happen to start.
        std::latch start(threads);
        std::vector<std::thread> running;
        for (int i = 0; i < threads; ++i) {
            // The loop variable is copied because it changes while the threads run. What is
            // captured by reference outlives them, since they are joined inside this block.
            running.emplace_back([&, i] {
                start.arrive_and_wait();
                call(i, path("together-" + std::to_string(i)));
            });
        }
        for (std::thread& thread : running) thread.join();
        written = capture.text();
    }
    EXPECT_EQ(testing::without_progress(written), "") << "no call failed";
    for (int i = 0; i < threads; ++i) {
        for (const char* suffix : {".input.json", ".bin", ".meta.json"}) {
            const std::string alone = read_file(path("alone-" + std::to_string(i) + suffix));
            EXPECT_EQ(read_file(path("together-" + std::to_string(i) + suffix)), alone)
                << "call " << i << suffix;
            // Two empty results would compare equal, so the file written alone must have content
            // too.
            EXPECT_FALSE(alone.empty());
        }
    }
}

}  // namespace
}  // namespace blendindex
