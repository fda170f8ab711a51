#include "order/sample_permutation.h"

#include <algorithm>
#include <bit>

namespace blendindex {

sample_permutation::sample_permutation(std::uint64_t seed, std::uint64_t dataset,
                                       std::uint64_t pass, std::uint64_t n)
    : n_(n) {
    // Bits for every value below n, rounded up to an even count so that the halves are equal,
    // and at least 2, so that each half has a bit.
    const int bits = n <= 1 ? 2 : static_cast<int>(std::bit_width(n - 1) + 1) / 2 * 2;
    half_bits_ = std::max(bits, 2) / 2;
    half_mask_ = (std::uint64_t{1} << half_bits_) - 1;
    const std::uint64_t key = chain(chain(chain(0, seed), dataset), pass);
    for (int round = 0; round < rounds; ++round) {
        round_keys_[static_cast<std::size_t>(round)] =
            chain(key, static_cast<std::uint64_t>(round));
    }
}

}  // namespace blendindex
