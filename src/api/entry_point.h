// The bodies of the library's exported functions, for the programs that link the library's code
// itself (the tool, the tests, the benchmark) and for tests that give them seams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "api/call_results.h"
#include "base/file_ops.h"
#include "blendindex.h"
#include "order/record_cursor.h"
#include "progress/progress_registry.h"

namespace blendindex {

// Builds the index of the given sizes under the given prefix, exactly as `sample` does (see
// blendindex.h), through the given file operations and display. Nothing escapes: a failure that
// the steps could not report themselves, an exception included, is reported here as "Failed to
// build blended data set index.: CAUSE". A dataset_count of 0 never reads dataset_sizes, and an
// output_prefix_length of 0 never reads output_prefix; either may then be null.
void run_sample(const std::uint64_t* dataset_sizes, std::size_t dataset_count,
                const char* output_prefix, std::size_t output_prefix_length,
                const file_ops& ops = real_file_ops(),
                progress_registry& display = process_progress_registry()) noexcept;

// blendindex_build (see blendindex.h), through the given file operations and line display.
int run_build(const std::uint64_t* dataset_sizes, std::size_t dataset_count,
              const char* output_prefix, std::size_t output_prefix_length,
              const blendindex_build_options* options, char* message, std::size_t message_capacity,
              std::size_t* message_length, const file_ops& ops = real_file_ops(),
              progress_registry& display = process_progress_registry()) noexcept;

// blendindex_weighted_counts and blendindex_epoch_counts (see blendindex.h).
int run_weighted_counts(const std::uint64_t* dataset_sizes, std::size_t dataset_count,
                        const double* weights, std::uint64_t samples, std::uint64_t* counts,
                        char* message, std::size_t message_capacity,
                        std::size_t* message_length) noexcept;
int run_epoch_counts(const std::uint64_t* dataset_sizes, std::size_t dataset_count,
                     const double* epochs, std::uint64_t* counts, char* message,
                     std::size_t message_capacity, std::size_t* message_length) noexcept;

// blendindex_counts_at, blendindex_cursor_open and _fill, and blendindex_seeded_samples (see
// blendindex.h); the C type blendindex_cursor is a record_cursor.
int run_counts_at(const std::uint64_t* dataset_sizes, std::size_t dataset_count,
                  std::uint64_t position, const blendindex_order_options* options,
                  std::uint64_t* counts, char* message, std::size_t message_capacity,
                  std::size_t* message_length) noexcept;
int run_cursor_open(const std::uint64_t* dataset_sizes, std::size_t dataset_count,
                    std::uint64_t start, std::uint64_t stop,
                    const blendindex_order_options* options, record_cursor** cursor, char* message,
                    std::size_t message_capacity, std::size_t* message_length) noexcept;
int run_cursor_fill(record_cursor* cursor, std::uint64_t* records, std::size_t capacity,
                    std::size_t* written) noexcept;
int run_cursor_seek(record_cursor* cursor, std::uint64_t position) noexcept;
int run_seeded_samples(const std::uint64_t* dataset_sizes, std::size_t dataset_count,
                       std::uint64_t seed, std::uint64_t* records, std::size_t count) noexcept;

// blendindex_index_open (see blendindex.h); after_opening runs between the opens of the files and
// the check that their names still name them, as open_index says.
int run_index_open(const char* prefix, std::size_t prefix_length, blendindex_index** index,
                   char* message, std::size_t message_capacity, std::size_t* message_length,
                   const std::function<void()>& after_opening = {}) noexcept;

// blendindex_parse_sizes and blendindex_shard_bounds (see blendindex.h).
int run_parse_sizes(const char* text, std::size_t length, std::uint64_t* sizes,
                    std::size_t capacity, std::size_t* count, char* message,
                    std::size_t message_capacity, std::size_t* message_length) noexcept;
int run_shard_bounds(std::uint64_t total, std::uint64_t rank, std::uint64_t ranks,
                     std::uint64_t* start, std::uint64_t* stop, char* message,
                     std::size_t message_capacity, std::size_t* message_length) noexcept;

}  // namespace blendindex
