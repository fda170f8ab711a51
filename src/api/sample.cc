// The library's exports: C shells around the core's functions, which let nothing escape.
#include "api/entry_point.h"
#include "blendindex.h"

extern "C" BLENDINDEX_EXPORT void sample(const uint64_t* dataset_sizes, size_t dataset_count,
                                         const char* output_prefix, size_t output_prefix_length) {
    // The two parameters left out take their defaults, the real file operations and the process's
    // progress display. There is no status to return, so a failure is only reported by run_sample
    // itself.
    blendindex::run_sample(dataset_sizes, dataset_count, output_prefix, output_prefix_length);
}

extern "C" BLENDINDEX_EXPORT int blendindex_build(const uint64_t* dataset_sizes,
                                                  size_t dataset_count, const char* output_prefix,
                                                  size_t output_prefix_length,
                                                  const blendindex_build_options* options,
                                                  char* message, size_t message_capacity,
                                                  size_t* message_length) {
    // The run_ functions called in these shells are declared noexcept, so no exception can unwind
    // into a C caller. The status is the return value, and the message arguments are handed on
    // unchanged.
    return blendindex::run_build(dataset_sizes, dataset_count, output_prefix, output_prefix_length,
                                 options, message, message_capacity, message_length);
}

extern "C" BLENDINDEX_EXPORT int blendindex_weighted_counts(
    const uint64_t* dataset_sizes, size_t dataset_count, const double* weights, uint64_t samples,
    uint64_t* counts, char* message, size_t message_capacity, size_t* message_length) {
    // The samples come before the counts here, while the epoch call below has no such argument.
    // Keep the order in step with the header, since C callers pass these by position.
    return blendindex::run_weighted_counts(dataset_sizes, dataset_count, weights, samples, counts,
                                           message, message_capacity, message_length);
}

extern "C" BLENDINDEX_EXPORT int blendindex_epoch_counts(const uint64_t* dataset_sizes,
                                                         size_t dataset_count, const double* epochs,
                                                         uint64_t* counts, char* message,
                                                         size_t message_capacity,
                                                         size_t* message_length) {
    // Only the epochs and the sizes go in; the caller gives no number of samples.
    return blendindex::run_epoch_counts(dataset_sizes, dataset_count, epochs, counts, message,
                                        message_capacity, message_length);
}

extern "C" BLENDINDEX_EXPORT const char* blendindex_status_text(int status) {
    // The status arrives as a plain int, so status_text may be asked about a number that is no
    // known status.
    return blendindex::status_text(status);
}

extern "C" BLENDINDEX_EXPORT unsigned blendindex_version_number(void) {
    // The macro is expanded when the library is compiled. A program can compare this result with
    // the macro in its own header to find out whether the two belong together.
    return BLENDINDEX_VERSION_NUMBER;
}

extern "C" BLENDINDEX_EXPORT const char* blendindex_version_string(void) {
    // Fixed at the library's compilation too, so it tells the version of the code that runs and
    // not of the caller's header.
    return BLENDINDEX_VERSION_STRING;
}

// The C handle stands for the core's cursor: a pointer to one, cast to the opaque type and back.
namespace {
// No object of the opaque type is ever made. The cast is valid only for pointers that
// blendindex_cursor_open handed out, and it gives back the very pointer that was cast there. Null
// stays null, so the checks for null work on either side of it.
blendindex::record_cursor* core_cursor(blendindex_cursor* cursor) {
    return reinterpret_cast<blendindex::record_cursor*>(cursor);
}
// The const overload serves the calls that only read a cursor, so they need not cast const away.
const blendindex::record_cursor* core_cursor(const blendindex_cursor* cursor) {
    return reinterpret_cast<const blendindex::record_cursor*>(cursor);
}
}  // namespace

extern "C" BLENDINDEX_EXPORT int blendindex_counts_at(const uint64_t* dataset_sizes,
                                                      size_t dataset_count, uint64_t position,
                                                      const blendindex_order_options* options,
                                                      uint64_t* counts, char* message,
                                                      size_t message_capacity,
                                                      size_t* message_length) {
    return blendindex::run_counts_at(dataset_sizes, dataset_count, position, options, counts,
                                     message, message_capacity, message_length);
}

extern "C" BLENDINDEX_EXPORT int blendindex_cursor_open(
    const uint64_t* dataset_sizes, size_t dataset_count, uint64_t start, uint64_t stop,
    const blendindex_order_options* options, blendindex_cursor** cursor, char* message,
    size_t message_capacity, size_t* message_length) {
    // The core writes a record_cursor*, so it gets a variable of that type. Casting the caller's
    // blendindex_cursor** instead would write a pointer through the wrong type, which the aliasing
    // rules forbid.
    blendindex::record_cursor* opened = nullptr;
    // A null cursor is passed on as null and not replaced by the local variable, so that the core
    // refuses it with its usual message.
    const int status = blendindex::run_cursor_open(dataset_sizes, dataset_count, start, stop,
                                                   options, cursor == nullptr ? nullptr : &opened,
                                                   message, message_capacity, message_length);
    // Done after a failure as well: opened is null then, so the caller's handle is cleared.
    if (cursor != nullptr) *cursor = reinterpret_cast<blendindex_cursor*>(opened);
    return status;
}

extern "C" BLENDINDEX_EXPORT int blendindex_cursor_fill(blendindex_cursor* cursor,
                                                        uint64_t* records, size_t capacity,
                                                        size_t* written) {
    // A null handle is not tested here, because run_cursor_fill refuses it with a status.
    return blendindex::run_cursor_fill(core_cursor(cursor), records, capacity, written);
}

extern "C" BLENDINDEX_EXPORT int blendindex_cursor_seek(blendindex_cursor* cursor,
                                                        uint64_t position) {
    // A position that the cursor refuses comes back as a status only, as there is no message
    // buffer.
    return blendindex::run_cursor_seek(core_cursor(cursor), position);
}

extern "C" BLENDINDEX_EXPORT uint64_t blendindex_cursor_position(const blendindex_cursor* cursor) {
    // There is no status to return, so a null handle reads as 0 here and in the next call. With
    // both at 0, a loop that runs while the position is below the stop ends at once.
    return cursor == nullptr ? 0 : core_cursor(cursor)->position();
}

extern "C" BLENDINDEX_EXPORT uint64_t blendindex_cursor_stop(const blendindex_cursor* cursor) {
    // For a cursor opened with BLENDINDEX_END this is the number of records in the order, as the
    // marker was resolved at opening.
    return cursor == nullptr ? 0 : core_cursor(cursor)->stop();
}

extern "C" BLENDINDEX_EXPORT void blendindex_cursor_close(blendindex_cursor* cursor) {
    // The cast must come before the delete: through the opaque type, the cursor's destructor would
    // not run. Deleting null does nothing, so the result of a failed open may be closed.
    delete core_cursor(cursor);
}

extern "C" BLENDINDEX_EXPORT int blendindex_seeded_samples(const uint64_t* dataset_sizes,
                                                           size_t dataset_count, uint64_t seed,
                                                           uint64_t* records, size_t count) {
    // The records are both input and output: the datasets are read, and the samples are replaced
    // in place. A refusal does not tell which record caused it.
    return blendindex::run_seeded_samples(dataset_sizes, dataset_count, seed, records, count);
}

extern "C" BLENDINDEX_EXPORT int blendindex_index_open(const char* prefix, size_t prefix_length,
                                                       blendindex_index** index, char* message,
                                                       size_t message_capacity,
                                                       size_t* message_length) {
    // The hook after_opening is left at its default, an empty function. The handle needs no cast
    // here, unlike a cursor, because the core works with the C type itself.
    return blendindex::run_index_open(prefix, prefix_length, index, message, message_capacity,
                                      message_length);
}

extern "C" BLENDINDEX_EXPORT int blendindex_parse_sizes(const char* text, size_t length,
                                                        uint64_t* sizes, size_t capacity,
                                                        size_t* count, char* message,
                                                        size_t message_capacity,
                                                        size_t* message_length) {
    // The capacity counts 64-bit numbers and not bytes. A caller that does not know how many sizes
    // there are can call once with a capacity of 0, then again with an array of the reported
    // count.
    return blendindex::run_parse_sizes(text, length, sizes, capacity, count, message,
                                       message_capacity, message_length);
}

extern "C" BLENDINDEX_EXPORT int blendindex_shard_bounds(uint64_t total, uint64_t rank,
                                                         uint64_t ranks, uint64_t* start,
                                                         uint64_t* stop, char* message,
                                                         size_t message_capacity,
                                                         size_t* message_length) {
    // Ranks count from 0, so the last of 4 is rank 3, whose stop is the total. When the total is
    // that of an order, the bounds can be passed to blendindex_cursor_open as its slice.
    return blendindex::run_shard_bounds(total, rank, ranks, start, stop, message, message_capacity,
                                        message_length);
}
