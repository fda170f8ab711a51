// The library's exports: C shells around the core's functions, which let nothing escape.
#include "blendindex.h"
#include "lib/entry_point.h"

// Exports the library under unmangled C names, each function handing its arguments unchanged to
// one C++ function or returning a version macro. No state is kept here, so the exports need no
// order among themselves. C linkage leaves parameter types out of the symbol, so a changed
// signature still links with old callers and fails only at run time.
extern "C" BLENDINDEX_EXPORT void sample(const uint64_t* dataset_sizes, size_t dataset_count,
                                         const char* output_prefix, size_t output_prefix_length) {
    // The last two parameters take their defaults, the real file operations and the process-wide
    // display. With no return value, a failure shows only in the diagnostic.
    blendindex::run_sample(dataset_sizes, dataset_count, output_prefix, output_prefix_length);
}

extern "C" BLENDINDEX_EXPORT int blendindex_build(const uint64_t* dataset_sizes,
                                                  size_t dataset_count, const char* output_prefix,
                                                  size_t output_prefix_length,
                                                  const blendindex_build_options* options,
                                                  char* message, size_t message_capacity,
                                                  size_t* message_length) {
    return blendindex::run_build(dataset_sizes, dataset_count, output_prefix, output_prefix_length,
                                 options, message, message_capacity, message_length);
}

extern "C" BLENDINDEX_EXPORT int blendindex_weighted_counts(
    const uint64_t* dataset_sizes, size_t dataset_count, const double* weights, uint64_t samples,
    uint64_t* counts, char* message, size_t message_capacity, size_t* message_length) {
    // Swapping dataset_count and samples would still compile, as both are unsigned integers, so
    // the order here needs care.
    return blendindex::run_weighted_counts(dataset_sizes, dataset_count, weights, samples, counts,
                                           message, message_capacity, message_length);
}

extern "C" BLENDINDEX_EXPORT int blendindex_epoch_counts(const uint64_t* dataset_sizes,
                                                         size_t dataset_count, const double* epochs,
                                                         uint64_t* counts, char* message,
                                                         size_t message_capacity,
                                                         size_t* message_length) {
    return blendindex::run_epoch_counts(dataset_sizes, dataset_count, epochs, counts, message,
                                        message_capacity, message_length);
}

extern "C" BLENDINDEX_EXPORT const char* blendindex_status_text(int status) {
    return blendindex::status_text(status);
}

extern "C" BLENDINDEX_EXPORT unsigned blendindex_version_number(void) {
    // The macro is expanded when the library is built, so a program can compare this with its own
    // header's value to detect a mismatch.
    return BLENDINDEX_VERSION_NUMBER;
}

extern "C" BLENDINDEX_EXPORT const char* blendindex_version_string(void) {
    return BLENDINDEX_VERSION_STRING;
}
