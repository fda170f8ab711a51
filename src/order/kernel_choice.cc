/*
 * Maps kernels to and from their names, asks the processor which of them it can run, and settles
 * the default for the process. The support test drives the search for the widest kernel, and both
 * drive the reading of a setting, so the kernel that comes out has passed the test whatever the
 * text was. default_kernel keeps that result in a function-local static, the one piece of state
 * here.
 */
#include "order/kernel_choice.h"

#include <cstdlib>

#include "base/stderr_writer.h"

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
    // Inverts kernel_name by trying it on each entry, so the spellings live in one switch. The
    // match is exact: "AVX2" gives nullopt.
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
            // Asking for avx2 first keeps the kernels nested: a processor with AVX-512F and DQ but
            // no BMI2 gets false here.
            return kernel_supported(kernel_choice::avx2) && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512dq");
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
        // The last supported entry wins, which is the widest only because every_kernel is listed
        // in ascending width.
        if (kernel_supported(kernel)) widest = kernel;
    }
    return widest;
}

namespace {

// The value as a note quotes it: at most 32 bytes, any byte outside printable ASCII as '?', so that
// no value can put control sequences on a terminal.
std::string quoted_setting(std::string_view setting) {
    constexpr std::size_t most_bytes = 32;
    std::string quoted;
    for (const char c : setting.substr(0, most_bytes)) quoted += c >= 0x20 && c < 0x7f ? c : '?';
    // A 40-byte value comes out as its first 32 bytes and the dots, 35 characters in all.
    if (setting.size() > most_bytes) quoted += "...";
    return quoted;
}

}  // namespace

kernel_setting kernel_from_setting(const char* setting) {
    const kernel_choice widest = widest_supported_kernel();
    if (setting == nullptr || *setting == '\0') return {widest, {}};
    const std::optional<kernel_choice> named = kernel_named(setting);
    if (named && kernel_supported(*named)) return {*named, {}};
    const std::string why = named ? " names a kernel this build or processor does not run"
                                  : " names no kernel (portable, avx2, avx512)";
    return {widest, "blendindex: BLENDINDEX_KERNEL=" + quoted_setting(setting) + why + "; using " +
                        std::string(kernel_name(widest)) + ".\n"};
}

kernel_choice default_kernel() {
    // Read once: every selection of the process then runs the same kernel, and the note, if any,
    // is written once.
    static const kernel_choice chosen = [] {
        // Threads that race to the first call wait for this one initializer, so they all get the
        // same kernel.
        const kernel_setting setting = kernel_from_setting(std::getenv("BLENDINDEX_KERNEL"));
        if (!setting.note.empty()) (void)write_stderr(setting.note);
        return setting.kernel;
    }();
    return chosen;
}

}  // namespace blendindex
