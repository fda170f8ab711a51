#include "order/kernel_choice.h"

#include <cstdlib>

namespace blendindex {

std::string_view kernel_name(kernel_choice kernel) {
    switch (kernel) {
        case kernel_choice::portable:
            return "portable";
        case kernel_choice::avx2:
            return "avx2";
        case kernel_choice::avx512:
            return "avx512";
    }
    return "portable";
}

std::optional<kernel_choice> kernel_named(std::string_view name) {
    for (const kernel_choice kernel : every_kernel) {
        if (kernel_name(kernel) == name) return kernel;
    }
    return std::nullopt;
}

bool kernel_supported(kernel_choice kernel) {
    switch (kernel) {
        case kernel_choice::portable:
            return true;
#if BLENDINDEX_X86_KERNELS
        case kernel_choice::avx2:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                   __builtin_cpu_supports("bmi2");
        case kernel_choice::avx512:
            return kernel_supported(kernel_choice::avx2) && __builtin_cpu_supports("avx512f");
#else
        case kernel_choice::avx2:
        case kernel_choice::avx512:
            return false;
#endif
    }
    return false;
}

kernel_choice widest_supported_kernel() {
    kernel_choice widest = kernel_choice::portable;
    for (const kernel_choice kernel : every_kernel) {
        if (kernel_supported(kernel)) widest = kernel;
    }
    return widest;
}

kernel_choice kernel_from_setting(const char* setting) {
    if (setting != nullptr) {
        const std::optional<kernel_choice> named = kernel_named(setting);
        if (named && kernel_supported(*named)) return *named;
    }
    return widest_supported_kernel();
}

kernel_choice default_kernel() { return kernel_from_setting(std::getenv("BLENDINDEX_KERNEL")); }

}  // namespace blendindex
