// Quoting text that came from a file or a pipe in a one-line message: a short excerpt, in which
// every byte that a terminal could act on is written as an escape, so that a bad line of 10 MB,
// a control sequence or a zero byte neither floods nor drives the terminal nor cuts the message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace blendindex::tool {

// The most bytes of the text that an excerpt shows.
inline constexpr std::size_t excerpt_bytes = 40;

// "'12x'": the text between single quotes, with a backslash, a quote and every byte outside
// printable ASCII written as \\, \' and \xNN; a text longer than limit bytes is cut there and
// followed by "..." after the closing quote.
std::string quoted_excerpt(std::string_view text, std::size_t limit = excerpt_bytes);

}  // namespace blendindex::tool
