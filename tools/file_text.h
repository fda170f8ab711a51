// Reading and writing small text files whole, with the system's error as a value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace blendindex::tool {

// Files larger than this are no sizes file; refusing them keeps memory bounded. (The files of an
// index are read by the library, which also refuses what is not a regular file; a sizes file may
// well be a FIFO, as in `--sizes <(...)`.)
inline constexpr std::size_t max_text_file_size = 256u << 20;

// Reads everything from fd (which stays open) into content. Returns the error's description
// ("Permission denied (os error 13)", "larger than 256 MiB") or nullopt.
std::optional<std::string> read_all(int fd, std::string& content);

// Opens path, reads it whole and closes it.
std::optional<std::string> read_text_file(const std::string& path, std::string& content);

}  // namespace blendindex::tool
