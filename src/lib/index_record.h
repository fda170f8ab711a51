// One record of the index file.
#pragma once

#include <bit>
#include <cstdint>

#include "lib/buffered_writer.h"

namespace blendindex {

struct BlendedIndexEntry final {
    std::uint64_t dataset_index;
    std::uint64_t sample_index;

    friend bool operator==(const BlendedIndexEntry&, const BlendedIndexEntry&) = default;
};

inline std::uint64_t to_little_endian(std::uint64_t value) {
    if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(value);
    return value;
}

// A record goes out as two 8-byte little-endian writes, dataset index first.
inline io_status append_record(buffered_writer& out, const BlendedIndexEntry& entry) {
    const std::uint64_t dataset = to_little_endian(entry.dataset_index);
    if (io_status status = out.append(&dataset, sizeof dataset); !status.ok()) return status;
    const std::uint64_t sample = to_little_endian(entry.sample_index);
    return out.append(&sample, sizeof sample);
}

}  // namespace blendindex
