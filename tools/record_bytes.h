// The records of an index as bytes: PREFIX.bin holds each record as two little-endian uint64
// values, the dataset index and then the sample index (blendindex.h), and the library's cursor
// hands them out as the same two values in the machine's byte order. On a little-endian machine
// the two are the same bytes, so a block of records goes to or comes from a file unchanged.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace blendindex::tool {

// The bytes of one record in PREFIX.bin.
inline constexpr std::size_t record_bytes = 16;

// The largest number of records whose index length, 16 bytes each, is a 64-bit number.
inline constexpr std::uint64_t max_index_records = UINT64_MAX / record_bytes;

// Turns values of the machine's byte order into the file's (or back: the swap is its own
// inverse), in place. Nothing to do on a little-endian machine.
inline void to_file_byte_order(std::span<std::uint64_t> values) {
    if constexpr (std::endian::native != std::endian::little) {
        for (std::uint64_t& value : values) value = __builtin_bswap64(value);
    }
}

// A value of the file's byte order read from bytes of PREFIX.bin, which need not be aligned.
inline std::uint64_t file_value(const unsigned char* bytes) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

// "(1, 0)": a record as the tool's messages show it.
inline std::string record_text(std::uint64_t dataset, std::uint64_t sample) {
    return "(" + std::to_string(dataset) + ", " + std::to_string(sample) + ")";
}

}  // namespace blendindex::tool
