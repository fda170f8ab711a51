// Names and creation of the three output files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/file_ops.h"
#include "base/io_status.h"
#include "format/index_format.h"

namespace blendindex {

// Creates or truncates path for writing (close-on-exec, mode 0666 under the umask) and stores its
// descriptor in fd. The descriptor is never 0, 1 or 2, so that a host which closed one of its
// standard streams does not get an output file written through that stream.
io_status create_output_file(const std::string& path, const file_ops& ops, int& fd);

// Removes path; a path that does not exist counts as removed.
io_status remove_if_present(const std::string& path, const file_ops& ops);

}  // namespace blendindex
