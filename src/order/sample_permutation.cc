/*
 * Sets up a keyed bijection once, at construction: round keys from seed, dataset and pass, and the
 * network's half width from n, so that walking a value derives neither again.
 */
#include "order/sample_permutation.h"

#include <algorithm>
#include <bit>

namespace blendindex {

round_key_array round_keys_of(std::uint64_t seed, std::uint64_t dataset, std::uint64_t pass) {
    // The order of chaining matters: swapping seed, dataset or pass gives other keys, and so other
    // samples.
    const std::uint64_t key = chain(chain(chain(0, seed), dataset), pass);
    round_key_array keys;
    for (int round = 0; round < feistel_rounds; ++round) {
        keys[static_cast<std::size_t>(round)] = chain(key, static_cast<std::uint64_t>(round));
    }
    return keys;
}

feistel_halves feistel_halves_of(std::uint64_t n) {
    // Rounds an odd width up to even: n = 5 needs 3 bits and gets 4, two per half; n = 4 stays at
    // 2. Testing n first keeps n - 1 from wrapping at 0.
    const int bits = n <= 1 ? 2 : static_cast<int>(std::bit_width(n - 1) + 1) / 2 * 2;
    const int half = std::max(bits, 2) / 2;
    return {half, (std::uint64_t{1} << half) - 1};
}

sample_permutation::sample_permutation(std::uint64_t seed, std::uint64_t dataset,
                                       std::uint64_t pass, std::uint64_t n)
    : n_(n), halves_(feistel_halves_of(n)), round_keys_(round_keys_of(seed, dataset, pass)) {}

}  // namespace blendindex
