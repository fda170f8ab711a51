// The selection kernels a test can run here, and the line that says which ones it ran and which
// ones this build or processor cannot run, so that a kernel left out shows in every run.
#pragma once

#include <string>
#include <vector>

#include "order/kernel_choice.h"

namespace blendindex::testing {

// Every kernel this build holds and this processor runs, narrowest first.
inline std::vector<kernel_choice> kernels_here() {
    std::vector<kernel_choice> kernels;
    for (const kernel_choice kernel : every_kernel) {
        if (kernel_supported(kernel)) kernels.push_back(kernel);
    }
    return kernels;
}

// The kernels of every_kernel for which kernel_supported says `supported`, by name,
// comma-separated; "none" for none.
inline std::string kernel_names(bool supported) {
    std::string names;
    for (const kernel_choice kernel : every_kernel) {
        if (kernel_supported(kernel) != supported) continue;
        if (!names.empty()) names += ", ";
        names += kernel_name(kernel);
    }
    return names.empty() ? "none" : names;
}

// "kernels run: portable, avx2; not run on this processor: avx512".
inline std::string kernels_run_line() {
    return "kernels run: " + kernel_names(true) +
           "; not run on this processor: " + kernel_names(false);
}

}  // namespace blendindex::testing
