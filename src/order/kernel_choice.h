// Which compiled kernels the selections run: one value, detected once by whoever builds a
// selection and passed down, so that the calendar and the ranks agree and tests can run each kernel
// by passing it in. Every kernel gives the same records; they differ only in speed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Whether this build holds the x86-64 kernels: only there, and only with the compiler's vector
// intrinsics at hand. Elsewhere the portable kernel is the one kernel, and the files of the others
// compile to nothing.
#if defined(__x86_64__) && defined(__has_include)
#if __has_include(<immintrin.h>)
#define BLENDINDEX_X86_KERNELS 1
#endif
#endif
#ifndef BLENDINDEX_X86_KERNELS
#define BLENDINDEX_X86_KERNELS 0
#endif

namespace blendindex {

// The kernels in order of width: each one runs only on processors that run the one before it.
// avx2 needs AVX2, FMA and BMI2; avx512 needs AVX-512F and AVX-512DQ as well (DQ for the 64-bit
// products of the seeded walk), and only the ranks and the seeded walk have kernels of their own
// for it (the calendar runs its AVX2 kernel there). Only x86-64 builds hold the wide
// kernels; elsewhere portable is the one kernel.
enum class kernel_choice : std::uint8_t { portable, avx2, avx512 };

inline constexpr kernel_choice every_kernel[] = {kernel_choice::portable, kernel_choice::avx2,
                                                 kernel_choice::avx512};

// The kernel's name as BLENDINDEX_KERNEL spells it: "portable", "avx2" or "avx512".
std::string_view kernel_name(kernel_choice kernel);

// The kernel a name spells, if any.
std::optional<kernel_choice> kernel_named(std::string_view name);

// Whether this build holds the kernel and this processor runs it.
bool kernel_supported(kernel_choice kernel);

// The widest kernel that kernel_supported allows.
kernel_choice widest_supported_kernel();

// The kernel that the selections take when none is passed: the widest one that kernel_supported
// allows, or the one that the environment variable BLENDINDEX_KERNEL names, for diagnosis. The
// variable is read once per process, the first time a selection is made without a kernel, and
// never while one draws. A value that names no kernel, or one that this build or processor does
// not run, is not refused: the widest supported kernel runs, and a note saying so goes to
// standard error once (see kernel_from_setting).
kernel_choice default_kernel();

// What a value of BLENDINDEX_KERNEL (null for unset) makes the selections take, and the note that
// says when it is not what the value asked for, such as "blendindex: BLENDINDEX_KERNEL=avx512 names
// a kernel this build or processor does not run; using avx2.\n"; empty otherwise. An empty value
// counts as unset.
struct kernel_setting final {
    kernel_choice kernel;
    std::string note;
};
kernel_setting kernel_from_setting(const char* setting);

}  // namespace blendindex
