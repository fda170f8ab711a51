// A seeded order of the samples within each dataset: the j-th draw of a dataset stands for a
// sample picked by a keyed bijection of [0, size), a fresh one for every pass over the dataset.
// docs/permutation.md defines the bijection bit for bit, so that other implementations give the
// same samples; tests/permutation_vectors.json holds values it must give.
#pragma once

#include <array>
#include <cstdint>

namespace blendindex {

// The SplitMix64 finalizer: a fixed bijection of 64-bit words that spreads every input bit over
// the whole output.
constexpr std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

// One step of the hash chain that derives every key from the one before and a value.
constexpr std::uint64_t chain(std::uint64_t state, std::uint64_t value) {
    return mix64(state + value + 0x9e3779b97f4a7c15u);
}

// The bijection pi of [0, n) for one (seed, dataset, pass): a balanced Feistel network over the
// smallest even number of bits that covers n, walked along its cycles until a value below n comes
// out. As the network's domain is less than four times n, a value takes fewer than four walks on
// average, so a value costs O(1) time and the object O(1) memory.
class sample_permutation final {
  public:
    static constexpr int rounds = 8;

    sample_permutation(std::uint64_t seed, std::uint64_t dataset, std::uint64_t pass,
                       std::uint64_t n);

    // pi(index), for index < n.
    std::uint64_t operator()(std::uint64_t index) const {
        if (n_ <= 1) return 0;
        std::uint64_t value = encrypt(index);
        while (value >= n_) value = encrypt(value);
        return value;
    }

  private:
    std::uint64_t encrypt(std::uint64_t x) const {
        std::uint64_t left = x >> half_bits_;
        std::uint64_t right = x & half_mask_;
        for (const std::uint64_t key : round_keys_) {
            const std::uint64_t mixed = left ^ (chain(key, right) & half_mask_);
            left = right;
            right = mixed;
        }
        return (left << half_bits_) | right;
    }

    std::uint64_t n_;
    int half_bits_;
    std::uint64_t half_mask_;
    std::array<std::uint64_t, rounds> round_keys_;
};

// The sample that a dataset's draw-th draw stands for under seed: in pass draw / size, the sample
// pi(draw mod size) of that pass's bijection. Needs size > 0.
inline std::uint64_t seeded_sample(std::uint64_t seed, std::uint64_t dataset, std::uint64_t size,
                                   std::uint64_t draw) {
    return sample_permutation(seed, dataset, draw / size, size)(draw % size);
}

}  // namespace blendindex
