// Names and creation of the three output files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/file_ops.h"
#include "lib/io_status.h"

namespace blendindex {

struct output_paths final {
    std::string input;  // PREFIX.input.json
    std::string index;  // PREFIX.bin
    std::string meta;   // PREFIX.meta.json
};

// The prefix is used byte for byte. A prefix with a zero byte names no path: nullopt.
std::optional<output_paths> make_output_paths(std::string_view prefix);

// Creates or truncates path for writing (close-on-exec, mode 0666 under the umask) and stores its
// descriptor in fd. The descriptor is never 0, 1 or 2, so that a host which closed one of its
// standard streams does not get an output file written through that stream.
io_status create_output_file(const std::string& path, const file_ops& ops, int& fd);

// Removes path; a path that does not exist counts as removed.
io_status remove_if_present(const std::string& path, const file_ops& ops);

}  // namespace blendindex
