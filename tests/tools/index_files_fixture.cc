#include "index_files_fixture.h"

#include "api/entry_point.h"

namespace blendindex::tool::testing {

std::string index_files_test::build(const std::vector<std::uint64_t>& sizes,
                                    const std::string& name) {
    const std::string prefix = path(name);
    run_sample(sizes.data(), sizes.size(), prefix.data(), prefix.size());
    EXPECT_TRUE(blendindex::testing::file_exists(prefix + ".meta.json"));
    return prefix;
}

std::string index_files_test::write_index(const std::string& input_json, const records& rows,
                                          const std::string& name) {
    const std::string prefix = path(name);
    blendindex::testing::write_file(prefix + ".input.json", input_json);
    blendindex::testing::write_file(prefix + ".bin", blendindex::testing::record_bytes(rows));
    blendindex::testing::write_file(prefix + ".meta.json",
                                    blendindex::testing::meta_text(rows.size()));
    return prefix;
}

}  // namespace blendindex::tool::testing
