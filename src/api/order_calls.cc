// The order as a function: the counts before a position, cursors over slices and seeded samples.
#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "api/call_results.h"
#include "api/entry_point.h"
#include "base/step_messages.h"
#include "format/index_format.h"
#include "index/blend_description.h"
#include "order/record_cursor.h"
#include "order/seeded_sampler.h"
#include "order/seek.h"

namespace blendindex {
namespace {

// The order options as this library knows them.
std::optional<failure> read_order_options(const blendindex_order_options* given,
                                          blendindex_order_options& options) {
    // The defaults go in first, so that fields missing from a shorter struct, or the whole of a
    // null one, keep them.
    blendindex_order_options_init(&options);
    if (given == nullptr) return std::nullopt;
    // The size is judged before the copy, since it decides how many bytes are read from the
    // caller.
    if (std::optional<failure> wrong =
            check_struct_size(*given, sizeof(blendindex_order_options))) {
        return wrong;
    }
    // A caller of an older header has fewer fields, which is all that may be read of its struct.
    std::memcpy(&options, given, std::min(given->size, sizeof options));
    // The copy brought in the caller's size, but options is now a full struct. With a given size
    // of 24 and an own size of 40, say, bytes 24 to 39 still hold the defaults.
    options.size = sizeof options;
    return check_blend_kind(options.blend);
}

// The counts of the order that the options give, checked to add up within 64 bits.
std::optional<failure> order_counts(const std::uint64_t* dataset_sizes, std::size_t dataset_count,
                                    const blendindex_order_options& options,
                                    std::vector<std::uint64_t>& counts, std::uint64_t& total) {
    // Null arguments are refused before span_of and blend_of make use of the raw pointers.
    if (std::optional<failure> wrong = null_arguments(step_messages::order, dataset_sizes,
                                                      dataset_count, nullptr, 0, options)) {
        return wrong;
    }
    // plan_blend also fills in a description, which is dropped here, as only the counts matter to
    // the order.
    std::string description;
    if (std::optional<failure> error =
            plan_blend(span_of(dataset_sizes, dataset_count), blend_of(options, dataset_count),
                       counts, description)) {
        return in_step(step_messages::order, std::move(*error));
    }
    // A plain sum could wrap: two counts of 2^63 would give 0, and positions would then be judged
    // against a total that is far too small.
    const std::optional<std::uint64_t> sum = checked_total_count(counts);
    if (!sum) {
        return failure{failure_kind::too_large, step_messages::order,
                       "the counts add up to more than 18446744073709551615 records"};
    }
    // The total is set on success only, so callers must look at the result first.
    total = *sum;
    return std::nullopt;
}

}  // namespace

int run_counts_at(const std::uint64_t* dataset_sizes, std::size_t dataset_count,
                  std::uint64_t position, const blendindex_order_options* given_options,
                  std::uint64_t* counts, char* message, std::size_t message_capacity,
                  std::size_t* message_length) noexcept {
    const std::optional<failure> failed =
        without_exceptions(step_messages::order, [&]() -> std::optional<failure> {
            blendindex_order_options options;
            if (std::optional<failure> wrong = read_order_options(given_options, options))
                return wrong;
            // With no datasets there is nothing to copy, so null counts are accepted then.
            if (counts == nullptr && dataset_count > 0) {
                return failure{failure_kind::invalid_argument, step_messages::order,
                               "counts is null but dataset_count is not 0"};
            }
            std::vector<std::uint64_t> order;
            std::uint64_t total = 0;
            if (std::optional<failure> wrong =
                    order_counts(dataset_sizes, dataset_count, options, order, total)) {
                return wrong;
            }
            // A position equal to the total is valid, because it asks for the counts before the
            // end: of 10 records, position 10 passes and 11 is refused.
            if (position > total) {
                return failure{failure_kind::invalid_argument, step_messages::order,
                               "position " + std::to_string(position) + " is beyond the " +
                                   std::to_string(total) + " records"};
            }
            // The result is made in a vector of its own and copied last, so a refused call leaves
            // the caller's array untouched.
            const std::vector<std::uint64_t> before = counts_before(order, position);
            std::copy(before.begin(), before.end(), counts);
            return std::nullopt;
        });
    return finish(failed, message, message_capacity, message_length);
}

int run_cursor_open(const std::uint64_t* dataset_sizes, std::size_t dataset_count,
                    std::uint64_t start, std::uint64_t stop,
                    const blendindex_order_options* given_options, record_cursor** cursor,
                    char* message, std::size_t message_capacity,
                    std::size_t* message_length) noexcept {
    // The caller's pointer is null after each failure; it is set again only when a cursor has been
    // opened.
    if (cursor != nullptr) *cursor = nullptr;
    const std::optional<failure> failed =
        without_exceptions(step_messages::order, [&]() -> std::optional<failure> {
            if (cursor == nullptr) {
                return failure{failure_kind::invalid_argument, step_messages::order,
                               "cursor is null"};
            }
            blendindex_order_options options;
            if (std::optional<failure> wrong = read_order_options(given_options, options))
                return wrong;
            std::vector<std::uint64_t> order;
            std::uint64_t total = 0;
            if (std::optional<failure> wrong =
                    order_counts(dataset_sizes, dataset_count, options, order, total)) {
                return wrong;
            }
            // BLENDINDEX_END can only be resolved here, once the counts have been added up. The
            // cursor gets the real end and never sees the marker.
            const std::uint64_t end = stop == BLENDINDEX_END ? total : stop;
            // Together the two tests ensure start <= end <= total. An empty slice passes, such as
            // 10 to 10 of 10 records, and a start beyond the total fails even with BLENDINDEX_END.
            if (end > total || start > end) {
                return failure{failure_kind::invalid_argument, step_messages::order,
                               "the records " + std::to_string(start) + " to " +
                                   std::to_string(end) + " are not a slice of the " +
                                   std::to_string(total) + " records"};
            }
            // The seed is passed as an optional, so that a seed of 0 is a seed like others and not
            // a sign for "unseeded".
            record_cursor::opened opened = record_cursor::open(
                order, start, end,
                options.seeded ? std::optional<std::uint64_t>(options.seed) : std::nullopt,
                span_of(dataset_sizes, dataset_count));
            // This relies on open() giving an error whenever it gives no cursor, as the error is
            // dereferenced unchecked.
            if (!opened.cursor) return in_step(step_messages::order, std::move(*opened.error));
            *cursor = opened.cursor.release();
            return std::nullopt;
        });
    return finish(failed, message, message_capacity, message_length);
}

int run_cursor_fill(record_cursor* cursor, std::uint64_t* records, std::size_t capacity,
                    std::size_t* written) noexcept {
    // This call has no message buffer, so the status and this number are all that the caller
    // learns.
    if (written != nullptr) *written = 0;
    // The capacity counts records and not numbers. A record takes two 64-bit numbers, so a
    // capacity of 3 needs an array of 6.
    if (cursor == nullptr || (records == nullptr && capacity > 0)) {
        return BLENDINDEX_INVALID_ARGUMENT;
    }
    // The cast below treats pairs of numbers as entries; the build must stop if an entry ever
    // changes its size.
    static_assert(sizeof(BlendedIndexEntry) == 2 * sizeof(std::uint64_t));
    const record_cursor::filled filled =
        cursor->fill(reinterpret_cast<BlendedIndexEntry*>(records), capacity);
    // Passed on whatever the status is, so a caller can see how many records were written even
    // when the fill ended in an error.
    if (written != nullptr) *written = filled.written;
    return status_of(filled.error);
}

int run_cursor_seek(record_cursor* cursor, std::uint64_t position) noexcept {
    if (cursor == nullptr) return BLENDINDEX_INVALID_ARGUMENT;
    return status_of(cursor->seek(position));
}

int run_seeded_samples(const std::uint64_t* dataset_sizes, std::size_t dataset_count,
                       std::uint64_t seed, std::uint64_t* records, std::size_t count) noexcept {
    // Tested before the pointers, so that an empty request succeeds with null arrays.
    if (count == 0) return BLENDINDEX_OK;
    if (records == nullptr || dataset_sizes == nullptr) return BLENDINDEX_INVALID_ARGUMENT;
    // All records are checked before one is rewritten, so a refused call changes nothing. A
    // dataset of size 0 is refused because it has no sample to choose.
    for (std::size_t i = 0; i < count; ++i) {
        // A record is a pair, with its dataset at 2 * i and its sample right after: 1, 5, 0, 2 are
        // sample 5 of dataset 1 and sample 2 of dataset 0.
        const std::uint64_t dataset = records[2 * i];
        if (dataset >= dataset_count || dataset_sizes[dataset] == 0) {
            return BLENDINDEX_INVALID_ARGUMENT;
        }
    }
    static_assert(sizeof(BlendedIndexEntry) == 2 * sizeof(std::uint64_t));
    BlendedIndexEntry* const entries = reinterpret_cast<BlendedIndexEntry*>(records);
    try {
        // The fallback below starts again at the first record and takes each sample_index as the
        // caller gave it. So bad_alloc must be thrown before any record is rewritten, or some
        // would be mapped twice.
        seeded_sampler(seed, span_of(dataset_sizes, dataset_count), count).rewrite(entries, count);
    } catch (const std::bad_alloc&) {
        // Without room for the sampler's keys, each record derives its own, more slowly.
        for (std::size_t i = 0; i < count; ++i) {
            // The loop above has checked this dataset, so the lookup of its size stays in range.
            // Both ways must give the same samples for a seed.
            const std::uint64_t dataset = entries[i].dataset_index;
            entries[i].sample_index =
                seeded_sample(seed, dataset, dataset_sizes[dataset], entries[i].sample_index);
        }
    }
    return BLENDINDEX_OK;
}

}  // namespace blendindex

extern "C" void blendindex_order_options_init(blendindex_order_options* options) {
    if (options == nullptr) return;
    // Zeroing turns seeded off, so a caller who passes no options gets the plain, unseeded order.
    // A new field whose default is not 0 needs a line of its own below.
    std::memset(options, 0, sizeof *options);
    options->size = sizeof *options;
    options->blend = BLENDINDEX_BLEND_PLAIN;
}
