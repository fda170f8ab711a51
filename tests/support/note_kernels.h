// Says, on standard output and in the running test's properties, which kernels a differential test
// ran and which ones this processor cannot run, so that a kernel left out shows in every run.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>

#include "support/kernels_here.h"

namespace blendindex::testing {

inline void note_kernels_run() {
    ::testing::Test::RecordProperty("kernels_run", kernel_names(true));
    ::testing::Test::RecordProperty("kernels_not_run", kernel_names(false));
    std::printf("%s\n", kernels_run_line().c_str());
}

}  // namespace blendindex::testing
