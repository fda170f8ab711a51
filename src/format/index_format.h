// The files of a blended index, as every writer and reader of them sees them: their names, the
// 16-byte record of the index file, and the sum of the sizes that gives the number of records.
// Nothing here does I/O.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace blendindex {

inline constexpr std::string_view input_suffix = ".input.json";
inline constexpr std::string_view index_suffix = ".bin";
inline constexpr std::string_view meta_suffix = ".meta.json";
// What a weighted or upsampled index was built from, beside the index itself.
inline constexpr std::string_view blend_suffix = ".blend.json";
// What builders that may keep an index lock to take turns; never removed.
inline constexpr std::string_view lock_suffix = ".lock";

struct output_paths final {
    std::string input;  // PREFIX.input.json
    std::string index;  // PREFIX.bin
    std::string meta;   // PREFIX.meta.json
    std::string blend;  // PREFIX.blend.json
};

// The prefix is used byte for byte, with no separator before the suffixes. A prefix with a zero
// byte names no path: nullopt.
inline std::optional<output_paths> make_output_paths(std::string_view prefix) {
    if (prefix.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string base(prefix);
    return output_paths{base + std::string(input_suffix), base + std::string(index_suffix),
                        base + std::string(meta_suffix), base + std::string(blend_suffix)};
}

// One record of the index file: the dataset, then the sample within that dataset.
struct BlendedIndexEntry final {
    std::uint64_t dataset_index;
    std::uint64_t sample_index;

    friend bool operator==(const BlendedIndexEntry&, const BlendedIndexEntry&) = default;
};

// A record is two unsigned 64-bit little-endian fields, dataset index first, with no header or
// padding anywhere in the file.
inline constexpr std::size_t record_field_size = 8;
inline constexpr std::size_t record_size = 2 * record_field_size;

inline constexpr std::uint64_t to_little_endian(std::uint64_t value) {
    if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(value);
    return value;
}

inline void encode_field(std::uint64_t value, unsigned char* bytes) {
    for (std::size_t i = 0; i < record_field_size; ++i) {
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

inline std::uint64_t decode_field(const unsigned char* bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = record_field_size; i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

inline void encode_record(const BlendedIndexEntry& entry, unsigned char* bytes) {
    encode_field(entry.dataset_index, bytes);
    encode_field(entry.sample_index, bytes + record_field_size);
}

inline BlendedIndexEntry decode_record(const unsigned char* bytes) {
    return {decode_field(bytes), decode_field(bytes + record_field_size)};
}

// The most records an index file can hold: its length in bytes must fit in 64 bits.
inline constexpr std::uint64_t max_total_count = UINT64_MAX / record_size;

// The sum of the sizes, which is the number of records, or nullopt when it does not fit in 64
// bits.
inline std::optional<std::uint64_t> checked_total_count(
    std::span<const std::uint64_t> dataset_sizes) {
    std::uint64_t total = 0;
    for (const std::uint64_t size : dataset_sizes) {
        if (__builtin_add_overflow(total, size, &total)) return std::nullopt;
    }
    return total;
}

}  // namespace blendindex
