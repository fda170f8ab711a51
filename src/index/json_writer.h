// Compact JSON text (no whitespace, no trailing line feed) written straight into a buffered writer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/buffered_writer.h"

namespace blendindex {

// [3,1]; [] when values is empty.
io_status write_json_uint_array(buffered_writer& out, std::span<const std::uint64_t> values);
// The same text as a string, for a description or a comparison with a file.
std::string json_uint_array_text(std::span<const std::uint64_t> values);

// {"dtype":"uint64","total_count":N,"shape":[N,2]}
io_status write_json_index_meta(buffered_writer& out, std::uint64_t total_count);
std::string json_index_meta_text(std::uint64_t total_count);

// A JSON string with the standard escapes, quotes included.
io_status write_json_string(buffered_writer& out, std::string_view text);

}  // namespace blendindex
