// Checks a finished index without trusting it: the library opens it and checks its files against
// each other, then every record is compared with the blended order of its counts, drawn through
// the library's cursor beside the reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "index_summary.h"
#include "pass_progress.h"

namespace blendindex::tool {

// Records drawn and read per comparison: 256 KiB of the file, in the cache beside the drawn block.
inline constexpr std::size_t verify_block_records = 16384;

// Draws the order of the index's counts (the order of a blend is that of its counts) and compares
// it with the file a block at a time; the first record that differs is the fault, as
// "PATH: record N: expected (d, j), found (d', j')". Memory grows with the number of datasets
// only. progress hears once per block.
std::optional<std::string> check_records(const index_view& index, pass_progress& progress,
                                         std::size_t block_records = verify_block_records);

}  // namespace blendindex::tool
