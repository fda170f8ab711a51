// The ranks' AVX2 kernel, for processors with AVX2 and FMA: the portable kernel's arithmetic,
// compiled for those instructions through a target attribute (see calendar_kernel_avx2.cc for why
// an attribute and not the file's flags).
#include "order/kernel_choice.h"

#if BLENDINDEX_X86_KERNELS

#include "order/rank_placement.h"

namespace blendindex::rank_steps {

[[gnu::target("avx2,fma")]] std::uint64_t place_keys_avx2(const placement& p,
                                                          BlendedIndexEntry* records) {
    return place_four_keys(p, records);
}

}  // namespace blendindex::rank_steps

#endif  // BLENDINDEX_X86_KERNELS
