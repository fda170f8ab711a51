/*
 * Builds a table of settings, each with the kernel and the exact note it must give, and runs
 * kernel_from_setting over it. Fixed rows cover unset, empty and unknown values. A loop over
 * every_kernel then adds one row per kernel, whose expectation depends on what this machine
 * supports, so the checks come after it.
 */
#include "order/kernel_choice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace blendindex {
namespace {

// Every value of BLENDINDEX_KERNEL either is used as given, with no note, or falls back to the
// widest kernel with a note that quotes it harmlessly.
TEST(kernel_choice, settings_of_the_environment_variable) {
    const kernel_choice widest = widest_supported_kernel();
    const std::string using_widest = "; using " + std::string(kernel_name(widest)) + ".\n";
    struct setting_case final {
        const char* value;
        kernel_choice kernel;
        std::string note;
    };
    // Names match exactly, so upper case or a trailing space makes one unknown. In the notes the
    // escape and newline bytes each become a question mark, and the 40 digits are cut to their
    // first 32 plus three dots.
    std::vector<setting_case> cases = {
        {nullptr, widest, ""},
        {"", widest, ""},
        {"AVX2", widest,
         "blendindex: BLENDINDEX_KERNEL=AVX2 names no kernel (portable, avx2, avx512)" +
             using_widest},
        {"avx2 ", widest,
         "blendindex: BLENDINDEX_KERNEL=avx2  names no kernel (portable, avx2, avx512)" +
             using_widest},
        // Control bytes never reach the terminal, and a long value is cut.
        {"x\x1b[2J\n", widest,
         "blendindex: BLENDINDEX_KERNEL=x?[2J? names no kernel (portable, avx2, avx512)" +
             using_widest},
        {"0123456789012345678901234567890123456789", widest,
         "blendindex: BLENDINDEX_KERNEL=01234567890123456789012345678901... names no kernel "
         "(portable, avx2, avx512)" +
             using_widest},
    };
    for (const kernel_choice kernel : every_kernel) {
        const std::string name(kernel_name(kernel));
        EXPECT_EQ(kernel_named(name), kernel);
        if (kernel_supported(kernel)) {
            // The row keeps only a pointer, so it must not point into name, which is destroyed at
            // the end of each pass.
            cases.push_back({kernel_name(kernel).data(), kernel, ""});
        } else {
            cases.push_back({kernel_name(kernel).data(), widest,
                             "blendindex: BLENDINDEX_KERNEL=" + name +
                                 " names a kernel this build or processor does not run" +
                                 using_widest});
        }
    }
    for (const setting_case& c : cases) {
        const kernel_setting setting = kernel_from_setting(c.value);
        EXPECT_EQ(setting.kernel, c.kernel) << (c.value ? c.value : "unset");
        EXPECT_EQ(setting.note, c.note) << (c.value ? c.value : "unset");
    }
    EXPECT_TRUE(kernel_supported(kernel_choice::portable));
    // Compares against the variable as this run has it, so the test needs no particular
    // environment.
    EXPECT_EQ(default_kernel(), kernel_from_setting(std::getenv("BLENDINDEX_KERNEL")).kernel);
}

}  // namespace
}  // namespace blendindex
