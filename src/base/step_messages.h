// The fixed message of every step that can fail, in one table: a failure's text is its step's
// message, ": " and the cause. The build's steps are those that `sample` has always printed, byte
// for byte (two of them without a final period); each other export starts its messages with its
// own step, so that a message says which call failed.
#pragma once

#include <string_view>

namespace blendindex::step_messages {

// The build, in the order of its steps.
inline constexpr std::string_view read_options = "Failed to read blended data set index options.";
inline constexpr std::string_view build = "Failed to build blended data set index.";
inline constexpr std::string_view plan_counts = "Failed to compute blended data set index counts.";
inline constexpr std::string_view count_total = "Failed to count blended data set index samples.";
inline constexpr std::string_view lock = "Failed to lock blended data set index.";
inline constexpr std::string_view remove_stale_meta =
    "Failed to remove stale blended data set index meta.json file.";
inline constexpr std::string_view remove_stale_blend =
    "Failed to remove stale blended data set index blend.json file.";
inline constexpr std::string_view create_input =
    "Failed to create blended data set index input.json file.";
inline constexpr std::string_view write_input =
    "Failed to write to blended data set index input.json file.";
inline constexpr std::string_view write_blend =
    "Failed to write blended data set index blend.json file.";
inline constexpr std::string_view allocate = "Failed to allocate blended data set index counters.";
inline constexpr std::string_view create_index =
    "Failed to create blended data set index bin file.";
inline constexpr std::string_view write_index = "Failed to write blended data set index bin file.";
inline constexpr std::string_view flush_index = "Failed to flush blended data set index bin file.";
inline constexpr std::string_view create_meta = "Failed to create blended data set meta.json file";
inline constexpr std::string_view write_meta = "Failed to write blended data set meta.json file";

// blendindex_weighted_counts and blendindex_epoch_counts compute what the build's plan_counts
// step does, and say it the same way.
inline constexpr std::string_view counts = plan_counts;
// blendindex_counts_at and blendindex_cursor_open.
inline constexpr std::string_view order = "Failed to compute blended data set index order.";
// blendindex_index_open, for its arguments; a fault of a file is said by the file's name instead.
inline constexpr std::string_view open_index = "Failed to open blended data set index.";
// blendindex_parse_sizes, for its arguments; a fault of the text is said by its line instead.
inline constexpr std::string_view parse_sizes = "Failed to read blended data set sizes.";
inline constexpr std::string_view shard = "Failed to compute blended data set index shard.";

}  // namespace blendindex::step_messages
