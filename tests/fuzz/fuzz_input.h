// Reads a fuzzer's bytes as a stream of small numbers. Past the end every read gives 0, so every
// input, however short, decodes to something.
#pragma once

#include <cstddef>
#include <cstdint>

namespace blendindex::fuzzing {

class fuzz_input final {
  public:
    fuzz_input(const std::uint8_t* data, std::size_t size) : data_(data), left_(size) {}

    bool empty() const { return left_ == 0; }

    std::uint8_t byte() {
        if (left_ == 0) return 0;
        --left_;
        return *data_++;
    }

    // Little-endian, so that a short tail still fills the low bytes.
    std::uint64_t bytes(int count) {
        std::uint64_t value = 0;
        for (int i = 0; i < count; ++i) value |= std::uint64_t{byte()} << (8 * i);
        return value;
    }

  private:
    const std::uint8_t* data_;
    std::size_t left_;
};

}  // namespace blendindex::fuzzing
