// The C boundary: whatever the run throws ends the call with a diagnostic, never in the host, and
// leaves no progress bar behind in the process.
#include "api/entry_point.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fake_display.h"
#include "support/progress_probe.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace blendindex {
namespace {

using testing::fake_display;

class entry_point_test : public testing::temp_dir_test {
  protected:
    // Calls run_sample for sizes under prefix with the display, and returns standard error.
    std::string call(const std::vector<std::uint64_t>& sizes, const std::string& name) {
        const std::string prefix = path(name);
        testing::stderr_capture capture;
        run_sample(sizes.data(), sizes.size(), prefix.data(), prefix.size(), real_file_ops(),
                   display.registry());
        return capture.text();
    }

    fake_display display;
};

TEST_F(entry_point_test, an_exception_in_the_loop_is_reported_and_leaves_no_bar) {
    struct example {
        std::string name;
        std::function<void()> fault;  // thrown at a clock reading or size query inside the loop
        bool at_size_query;
        std::string diagnostic;
    };
    const std::string failed = "Failed to build blended data set index.: ";
    for (const example& e : {
             example{"clock", [] { throw std::runtime_error("the clock stopped"); }, false,
                     failed + "the clock stopped\n"},
             example{"allocation", [] { throw std::bad_alloc(); }, true,
                     failed + "Cannot allocate memory (os error 12)\n"},
             example{"unknown", [] { throw 42; }, false, failed + "unknown error\n"},
         }) {
        // The opening and the first step each query and read once or more; later readings and
        // queries come from inside the loop, and so do the ones of the closing.
        int calls = 0;
        const std::function<void()> inside_the_loop = [&] {
            if (++calls > 4) e.fault();
        };
        display.on_clock_reading = e.at_size_query ? nullptr : inside_the_loop;
        display.on_size_query = e.at_size_query ? inside_the_loop : nullptr;
        display.take();
        EXPECT_EQ(call({100'000, 3}, e.name), e.diagnostic) << e.name;
        EXPECT_GT(calls, 4) << e.name;
        EXPECT_FALSE(testing::file_exists(path(e.name + ".meta.json"))) << e.name;
        EXPECT_EQ(progress_probe::open_count(display.registry()), 0u) << e.name;

        // A following call draws its own line alone: no other bar stands above it.
        display.on_clock_reading = nullptr;
        display.on_size_query = nullptr;
        display.take();
        EXPECT_EQ(call({3, 1}, e.name + "-after"), "") << e.name;
        EXPECT_TRUE(testing::file_exists(path(e.name + "-after.meta.json"))) << e.name;
        const std::string written = display.take();
        EXPECT_EQ(written.find("\x1b[1A"), std::string::npos) << e.name << ": " << written;
        EXPECT_NE(written.find("| 4/4 [00:00<00:00, "), std::string::npos) << written;
    }
}

}  // namespace
}  // namespace blendindex
