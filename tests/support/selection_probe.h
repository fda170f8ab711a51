// What tests change in the selections, which the production classes keep private.
#pragma once

#include "lib/selection.h"

namespace blendindex {

struct selection_probe final {
    // Makes the selection run its baseline kernel from now on, so that tests run it on processors
    // that would take the AVX2 one.
    static void use_baseline_kernel(rank_selection& selection) { selection.wide_kernel_ = false; }
    static void use_baseline_kernel(calendar_selection& selection) {
        selection.wide_kernel_ = false;
    }
};

}  // namespace blendindex
