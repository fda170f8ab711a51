// The library's only export: a C shell around run_sample, which lets nothing escape.
#include "blendindex.h"
#include "lib/entry_point.h"

extern "C" BLENDINDEX_EXPORT void sample(const uint64_t* dataset_sizes, size_t dataset_count,
                                         const char* output_prefix, size_t output_prefix_length) {
    blendindex::run_sample(dataset_sizes, dataset_count, output_prefix, output_prefix_length);
}
