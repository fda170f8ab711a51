// What tests change in a rank_selection, which the production class keeps private.
#pragma once

#include "lib/selection.h"

namespace blendindex {

struct rank_selection_probe final {
    // Makes the selection place its keys with the baseline kernel from now on, so that tests run
    // it on processors that would take the AVX2 one.
    static void use_baseline_kernel(rank_selection& selection) { selection.wide_kernel_ = false; }
    static bool uses_wide_kernel(const rank_selection& selection) { return selection.wide_kernel_; }
};

}  // namespace blendindex
