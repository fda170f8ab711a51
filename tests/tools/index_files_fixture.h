// A temporary directory in which tests write index files by hand or build them with the library.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace blendindex::tool::testing {

using records = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

class index_files_test : public blendindex::testing::temp_dir_test {
  protected:
    // Builds PREFIX = dir/name with the library and returns the prefix.
    std::string build(const std::vector<std::uint64_t>& sizes, const std::string& name = "blend");

    // Writes the three files by hand: input_json as given, the records, and a meta file for as
    // many records as were given.
    std::string write_index(const std::string& input_json, const records& rows,
                            const std::string& name = "blend");
};

}  // namespace blendindex::tool::testing
