// A 128-bit unsigned integer for products of two 64-bit counts, which counts need exactly.
#pragma once

namespace blendindex {

__extension__ using wide_uint = unsigned __int128;

}  // namespace blendindex
