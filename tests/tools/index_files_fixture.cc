/*
 * Gives the tool tests an index under a fresh prefix, either built by the library or written by
 * hand, so that the hand-written files can contradict each other.
 */
#include "index_files_fixture.h"

#include "blendindex.h"

namespace blendindex::tool::testing {

std::string index_files_test::build(const std::vector<std::uint64_t>& sizes,
                                    const std::string& name) {
    const std::string prefix = path(name);
    blendindex_build_options options;
    blendindex_build_options_init(&options);
    options.progress = BLENDINDEX_PROGRESS_NONE;
    char message[512];
    // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT. The prefix
    // is returned even after a failed build.
    EXPECT_EQ(blendindex_build(sizes.data(), sizes.size(), prefix.data(), prefix.size(), &options,
                               message, sizeof message, nullptr),
              BLENDINDEX_OK)
        << message;
    return prefix;
}

std::string index_files_test::write_index(const std::string& input_json, const records& rows,
                                          const std::string& name) {
    const std::string prefix = path(name);
    blendindex::testing::write_file(prefix + ".input.json", input_json);
    blendindex::testing::write_file(prefix + ".bin", blendindex::testing::record_bytes(rows));
    // The total follows the rows, so input_json can name sizes that miss it.
    blendindex::testing::write_file(prefix + ".meta.json",
                                    blendindex::testing::meta_text(rows.size()));
    return prefix;
}

}  // namespace blendindex::tool::testing
