// Opening and reading the files of a finished index, which are always regular files. Anything
// else at their names (a FIFO, a device, a directory) is refused before a byte is read: a FIFO
// without a writer would block the reader forever, and /dev/zero would never end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace blendindex {

// The description of the refusal, shared with the Python package's reader.
inline constexpr const char* not_regular_text = "not a regular file";

// Opens path read-only and close-on-exec, without blocking (O_NONBLOCK: opening a FIFO would
// otherwise wait for a writer), and checks with fstat that it is a regular file. On success fd
// owns the open file (the caller closes it) and size is its size; reads of a regular file ignore
// O_NONBLOCK. Returns the error's description ("No such file or directory (os error 2)",
// "not a regular file") or nullopt.
std::optional<std::string> open_regular_file(const std::string& path, int& fd, std::uint64_t& size);

// Reads a regular file of at most max_size bytes whole. A larger file is refused before any of it
// is read ("larger than 65536 bytes"), and so is one that grows beyond max_size while it is read.
std::optional<std::string> read_regular_file(const std::string& path, std::size_t max_size,
                                             std::string& content);

}  // namespace blendindex
