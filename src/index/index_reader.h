// The rules of the meta and input files of a finished index, over the bytes already read from
// them: the one reader of these files, which index_files.h opens and checks against each other for
// every face of the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/diagnostics.h"

namespace blendindex {

// A meta file is one short line; anything much larger is not one, and is refused unread.
inline constexpr std::size_t meta_file_limit = 65536;
// An input file holds up to 21 bytes per size; this allows some twelve million datasets and keeps
// a damaged file from filling the memory. Both limits are checked against the file's size before
// anything is read.
inline constexpr std::size_t input_file_limit = 256u << 20;

// A meta file: an object whose "dtype" is "uint64", whose "total_count" is an unsigned integer and
// whose "shape" is [total_count, 2]. Other members are ignored, so that a later writer may add
// some. The failure is bad_index, without a step message; its cause starts with path
// ("out/x.meta.json: has no \"shape\"").
std::optional<failure> parse_meta_text(const std::string& path, std::string_view text,
                                       std::uint64_t& total_count);
// An input file: an array of unsigned integers; the failure as above.
std::optional<failure> parse_input_text(const std::string& path, std::string_view text,
                                        std::vector<std::uint64_t>& sizes);

}  // namespace blendindex
