/*
 * blendindex: a deterministic, proportionally interleaved index over several datasets.
 *
 * The library exports exactly one function, `sample`.
 */
#ifndef BLENDINDEX_H
#define BLENDINDEX_H

#include <stddef.h>
#include <stdint.h>

/* BLENDINDEX_VERSION_MAJOR, _MINOR, _PATCH and BLENDINDEX_VERSION_STRING ("0.1.0"): the version of
 * the header, which is installed with the library of the same version. */
#include "blendindex_version.h"

#ifndef BLENDINDEX_EXPORT
#define BLENDINDEX_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Lays out every sample of every dataset in one interleaved order in which, after every position,
 * each dataset has contributed as nearly as possible the same fraction of its own samples, and
 * writes that order to three files named by the output prefix:
 *
 *   PREFIX.input.json  the sizes as a compact JSON array, for example [3,1]
 *   PREFIX.bin         one record per sample in blended order: two little-endian uint64 values,
 *                      the dataset index and the sample index within that dataset
 *   PREFIX.meta.json   {"dtype":"uint64","total_count":N,"shape":[N,2]}, written last
 *
 * dataset_sizes         dataset_count sample counts; not read when dataset_count is 0. Datasets of
 *                       size 0 are allowed and contribute no records.
 * output_prefix         output_prefix_length bytes, used byte for byte as the start of each path
 *                       (no terminating zero byte is needed or looked for; no separator is added).
 *
 * Success: the call returns normally in every case and never terminates the host. The index is
 * complete exactly when PREFIX.meta.json exists after the call: a call that fails writes a
 * diagnostic to standard error and leaves no meta file (an old one of the same prefix is removed
 * first). While it draws, the call keeps a progress line on standard error.
 *
 * Thread safety: calls with different prefixes may run at the same time on different threads; they
 * share only the progress display. Calls with the same prefix must not overlap. The caller keeps
 * ownership of both arrays; nothing is retained after the call returns.
 */
BLENDINDEX_EXPORT void sample(const uint64_t* dataset_sizes, size_t dataset_count,
                              const char* output_prefix, size_t output_prefix_length);

#ifdef __cplusplus
}
#endif

#endif /* BLENDINDEX_H */
