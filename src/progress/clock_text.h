// Elapsed and remaining times as clock text.
#pragma once

#include <cstdint>
#include <string>

namespace blendindex {

// MM:SS below an hour, HH:MM:SS from an hour on (as many hour digits as needed), each field at
// least two digits: 0 -> "00:00", 3599 -> "59:59", 3600 -> "01:00:00", 360000 -> "100:00:00".
std::string format_clock(std::uint64_t seconds);

}  // namespace blendindex
