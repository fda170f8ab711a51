// GCC's and Clang's vectors: four lanes of doubles, of 64-bit words and of the masks that their
// comparisons give, and two of doubles. They stay inside the kernels, which are inlined into a
// portable and a wide caller each, so that each compiles them for its own instructions and no
// vector crosses a call.
#pragma once

namespace blendindex {

typedef double four_doubles __attribute__((vector_size(32)));
typedef unsigned long long four_words __attribute__((vector_size(32)));
typedef long long four_masks __attribute__((vector_size(32)));
typedef double two_doubles __attribute__((vector_size(16)));

}  // namespace blendindex
