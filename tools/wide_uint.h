// A 128-bit unsigned integer for products of two 64-bit counts, which the tool needs exactly.
#pragma once

namespace blendindex::tool {

__extension__ using wide_uint = unsigned __int128;

}  // namespace blendindex::tool
