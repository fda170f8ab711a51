/*
 * blendindex: a deterministic, proportionally interleaved index over several datasets.
 *
 * The library exports `sample`, the original entry point, which reports a failure on standard
 * error only, and beside it the functions named blendindex_*, which return a status that the
 * caller can test and turn into text, take every length explicitly and fill a caller's buffer with
 * the diagnostic.
 */
#ifndef BLENDINDEX_H
#define BLENDINDEX_H

#include <stddef.h>
#include <stdint.h>

/* BLENDINDEX_VERSION_MAJOR, _MINOR, _PATCH and BLENDINDEX_VERSION_STRING ("0.2.0"): the version of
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
 * first). While it draws, the call keeps a progress line on standard error. blendindex_build does
 * the same and returns the outcome.
 *
 * Thread safety: calls with different prefixes may run at the same time on different threads; they
 * share only the progress display. Calls with the same prefix must not overlap. The caller keeps
 * ownership of both arrays; nothing is retained after the call returns.
 */
BLENDINDEX_EXPORT void sample(const uint64_t* dataset_sizes, size_t dataset_count,
                              const char* output_prefix, size_t output_prefix_length);

/* ---- Status codes ------------------------------------------------------------------------------
 * Every blendindex_* function that can fail returns one of these. 0 is success; the values are
 * fixed and new ones may be added. */
typedef enum blendindex_status {
    BLENDINDEX_OK = 0,
    /* An argument makes no sense: a null pointer with a length above 0, an options struct of a size
     * this library does not know, a progress mode it does not know, or weights, samples or epochs
     * that make no blend. Nothing was written. */
    BLENDINDEX_INVALID_ARGUMENT = 1,
    /* The counts add up to more than 2^64 - 1 records, or the index would not fit in a file. */
    BLENDINDEX_TOO_LARGE = 2,
    /* A file could not be created, written, synced, renamed or removed. */
    BLENDINDEX_IO_ERROR = 3,
    /* Reserved, and not returned for any input: the build checks the records it drew against the
     * sizes as a guard against a fault of this library itself. */
    BLENDINDEX_COUNT_MISMATCH = 4,
    /* Memory could not be had: for the build's counters, or for any call's own work. */
    BLENDINDEX_OUT_OF_MEMORY = 5,
    /* The progress callback or the cancel flag stopped the build; no meta file is left. */
    BLENDINDEX_CANCELLED = 6,
    /* Anything else, which the message describes. */
    BLENDINDEX_INTERNAL_ERROR = 7,
    /* A file of a finished index is not what the build writes: not a regular file, not strict
     * JSON, or at odds with the other files of the index. */
    BLENDINDEX_BAD_INDEX = 8
} blendindex_status;

/* A short fixed English name of a status ("ok", "cancelled", ...), never null; "unknown status" for
 * a value this library does not know. The text is static and must not be freed. */
BLENDINDEX_EXPORT const char* blendindex_status_text(int status);

/* ---- Version ----------------------------------------------------------------------------------- */

/* The version of the library that is running: MAJOR * 10000 + MINOR * 100 + PATCH, as
 * BLENDINDEX_VERSION_NUMBER gives it for the header. */
#define BLENDINDEX_VERSION_NUMBER \
    (BLENDINDEX_VERSION_MAJOR * 10000 + BLENDINDEX_VERSION_MINOR * 100 + BLENDINDEX_VERSION_PATCH)
BLENDINDEX_EXPORT unsigned blendindex_version_number(void);
/* "0.2.0"; static, never null. */
BLENDINDEX_EXPORT const char* blendindex_version_string(void);

/* ---- Messages ----------------------------------------------------------------------------------
 * A function that fails describes why in the caller's buffer, as snprintf fills one: at most
 * message_capacity bytes are written, the text is always terminated by a zero byte when the
 * capacity is at least 1 (a text that does not fit is cut, never in the middle of what UTF-8
 * encodes as one character), message may be null when the capacity is 0, and *message_length, when
 * message_length is not null, receives the whole text's length without the zero byte, whatever the
 * capacity. On success the message is the empty text.
 *
 * A message is the failing step's fixed text, ": " and the cause, and each function's steps are
 * its own: "Failed to compute blended data set index order.: position 5 is beyond the 4 records"
 * comes from blendindex_counts_at or blendindex_cursor_open, "Failed to compute blended data set
 * index counts.: ..." from the counts functions or from the build's step that computes its
 * counts, and the build's other steps say what `sample` prints. Two kinds of message name what
 * they are about instead: a fault of a file of an index starts with the file's name
 * (blendindex_index_open), and a fault of a sizes text with its line (blendindex_parse_sizes).
 * No function but blendindex_build with BLENDINDEX_PROGRESS_LINE, and `sample`, writes to standard
 * error. */

/* ---- Blended index counts ----------------------------------------------------------------------
 * A weighted blend: dataset i gets about weights[i] / (sum of the weights) * samples records,
 * rounded down; the records left over go one each to the datasets with the largest fractions left
 * over (the lower index among equals), round after round, never to a dataset of weight 0; where
 * rounding gives more than samples in all, the datasets with the smallest fractions (the higher
 * index among equals) that still have a record give one back each. The counts add up to samples
 * exactly. The weights are added from left to right in double, and every step uses IEEE-754 double
 * operations in a fixed order, so that every face of this library gives the same counts.
 *
 * weights and counts hold dataset_count elements each. Fails with BLENDINDEX_INVALID_ARGUMENT for
 * a null array of a dataset_count above 0, a weight that is not finite or is negative, weights
 * that add up to 0 or beyond what a double holds, samples of 0, or a dataset of weight above 0 and
 * size 0; and with BLENDINDEX_OUT_OF_MEMORY. counts is written only on success. */
BLENDINDEX_EXPORT int blendindex_weighted_counts(const uint64_t* dataset_sizes, size_t dataset_count,
                                                 const double* weights, uint64_t samples,
                                                 uint64_t* counts, char* message,
                                                 size_t message_capacity, size_t* message_length);

/* An upsampled (or downsampled) blend: dataset i gets dataset_sizes[i] * epochs[i] records,
 * the product taken in double and rounded to the nearest integer, halves up; an integral epoch
 * count and any size give the exact product. Fails with BLENDINDEX_INVALID_ARGUMENT for a null
 * array of a dataset_count above 0 or an epoch count that is not finite or is negative, with
 * BLENDINDEX_TOO_LARGE for a count or a sum of counts above 2^64 - 1, and with
 * BLENDINDEX_OUT_OF_MEMORY. counts is written only on success. */
BLENDINDEX_EXPORT int blendindex_epoch_counts(const uint64_t* dataset_sizes, size_t dataset_count,
                                              const double* epochs, uint64_t* counts,
                                              char* message, size_t message_capacity,
                                              size_t* message_length);

/* ---- Building an index -------------------------------------------------------------------------
 */

/* Where the build's progress goes. */
typedef enum blendindex_progress_mode {
    /* The self-rewriting line on standard error that `sample` draws. */
    BLENDINDEX_PROGRESS_LINE = 0,
    /* Nothing at all. */
    BLENDINDEX_PROGRESS_NONE = 1,
    /* The callback of the options. */
    BLENDINDEX_PROGRESS_CALLBACK = 2
} blendindex_progress_mode;

/* Called on the thread of the build with the records drawn so far and the total: once before the
 * first record (done 0), then at most once per 1/24 second, and once at the end with done equal to
 * total when every record was drawn. done never decreases. A non-zero return cancels the build,
 * and that call is the callback's last. */
typedef int (*blendindex_progress_callback)(void* context, uint64_t done, uint64_t total);

/* What blend the index is of. */
typedef enum blendindex_blend_kind {
    /* Every sample of every dataset once: the counts are the sizes. */
    BLENDINDEX_BLEND_PLAIN = 0,
    /* blendindex_weighted_counts of weights and samples. */
    BLENDINDEX_BLEND_WEIGHTED = 1,
    /* blendindex_epoch_counts of epochs. */
    BLENDINDEX_BLEND_EPOCHS = 2
} blendindex_blend_kind;

/* The options of blendindex_build. A caller sets size to sizeof(blendindex_build_options) (which
 * blendindex_build_options_init does, with every default), so that a library with a longer struct
 * knows which fields the caller has: those past size take their defaults. A size below that of the
 * first version of the struct, or one past what this library knows whose extra bytes are not all
 * zero, fails with BLENDINDEX_INVALID_ARGUMENT; a struct too short to hold progress reports that
 * failure as the default mode, BLENDINDEX_PROGRESS_LINE, does. */
typedef struct blendindex_build_options {
    size_t size;
    /* A blendindex_progress_mode; BLENDINDEX_PROGRESS_LINE by default. With NONE or CALLBACK the
     * call writes nothing at all to standard error, not even its diagnostic. */
    int progress;
    blendindex_progress_callback progress_callback; /* for BLENDINDEX_PROGRESS_CALLBACK */
    void* progress_context;                         /* passed to the callback as it is */
    /* When not null, the build reads *cancel (as an atomic int, relaxed) at every check of its
     * progress, many times per 1/24 second in any mode, and stops once it is non-zero. The caller
     * sets it from any thread or from a signal handler (a volatile sig_atomic_t or an atomic_int
     * has the same layout), and keeps it alive for the call. */
    const int* cancel;
    /* A blendindex_blend_kind; BLENDINDEX_BLEND_PLAIN by default. A weighted or upsampled build
     * computes the counts from dataset_sizes, writes them to PREFIX.input.json and the blend's
     * description to PREFIX.blend.json ({"sizes":[...],"weights":[...],"samples":N,"counts":[...]}
     * or {"sizes":[...],"epochs":[...],"counts":[...]}) before the meta file; a plain build
     * removes a PREFIX.blend.json of an earlier build before anything else. A record (d, j) of
     * such a blend stands for sample j mod dataset_sizes[d]. */
    int blend;
    const double* weights; /* dataset_count weights, for BLENDINDEX_BLEND_WEIGHTED */
    uint64_t samples;      /* the records in all, for BLENDINDEX_BLEND_WEIGHTED */
    const double* epochs;  /* dataset_count epoch counts, for BLENDINDEX_BLEND_EPOCHS */
    /* Non-zero: a second thread writes the index while the calling thread draws its records, so
     * that the two overlap; the bytes and the order of the syncs are the same. 0 by default: the
     * whole build then runs on the calling thread. The thread also reserves the index's space,
     * a part at a time ahead of its writes, instead of the calling thread reserving it whole
     * before the first record. It holds off SIGPIPE and SIGXFSZ too, and lives only for the
     * call. */
    int writer_thread;
    /* Non-zero: the build takes an exclusive flock on PREFIX.lock (created with mode 0666 under
     * the umask when missing, and never removed, so that every builder locks the same file) for
     * the whole call, and waits for it while *cancel stays 0; a wait that the cancel flag ends
     * returns BLENDINDEX_CANCELLED. A wait for a lock that another holds is reported once when
     * it starts: with BLENDINDEX_PROGRESS_LINE as the line "Waiting for PREFIX.lock, held by
     * another build." on standard error, with BLENDINDEX_PROGRESS_CALLBACK through
     * lock_wait_callback when it is set, and not at all with BLENDINDEX_PROGRESS_NONE. When the
     * prefix already holds exactly the complete index that this build would write (the meta
     * file, the input file's bytes, the blend description's bytes or no description for a plain
     * build, and the index file's length), the build keeps it, writes nothing (PREFIX.lock is
     * created when missing) and draws nothing, so the progress callback is not called. A lock
     * that cannot be had fails the build with "Failed to lock blended data set index.: " and the
     * cause (BLENDINDEX_IO_ERROR, or BLENDINDEX_CANCELLED for a wait that the cancel flag ended)
     * before any file of the index is touched. 0 by default. */
    int reuse;
    /* When not null, receives 1 when the build kept the index that was there, 0 otherwise (left
     * as it was only when the options themselves are refused). */
    int* reused;
    /* Called on the thread of the build with progress_context when the lock of a reuse build is
     * held by another and the build starts waiting for it; for BLENDINDEX_PROGRESS_CALLBACK, may
     * be null. */
    void (*lock_wait_callback)(void* context);
    /* How many threads draw the records, 1 by default (0 counts as 1; at most 1024). With more,
     * an index that is a regular file is cut into that many contiguous slices (fewer when the
     * index is under 1 MiB a thread), each drawn by a thread of its own and written at its offset,
     * so that the drawing runs on as many cores; the bytes, the syncs, the progress (which counts
     * the records of all threads, reported on the calling thread), the cancellation and the meta
     * file written last are those of one thread. An index that is a pipe or a FIFO, and sizes
     * above 2^52, are drawn as one stream whatever this says; writer_thread then applies as
     * usual, and otherwise does nothing. */
    int threads;
} blendindex_build_options;

/* Sets *options to the defaults, with size set to sizeof(blendindex_build_options). */
BLENDINDEX_EXPORT void blendindex_build_options_init(blendindex_build_options* options);

/* Builds the index of dataset_sizes under the output prefix as `sample` does, and returns how it
 * went: BLENDINDEX_OK exactly when the index is complete (PREFIX.meta.json names it). Arguments
 * that make no index (the statuses BLENDINDEX_INVALID_ARGUMENT and BLENDINDEX_TOO_LARGE) fail
 * before any file of the prefix is touched, so an index that was there stays whole; unlike
 * `sample`, whose failed call always leaves no meta file. Any other failure leaves no meta file of
 * the prefix. The message says which step failed and why, in the text that `sample` prints
 * ("Failed to create blended data set index bin file.: Permission denied (os error 13)"), and with
 * BLENDINDEX_PROGRESS_LINE that text and a line feed also go to standard error. A cancelled build
 * returns BLENDINDEX_CANCELLED and leaves no meta file and no temporary file.
 * options may be null for the defaults. Never terminates the host; SIGPIPE and SIGXFSZ are held off
 * in the calling thread for the call, so a reader that leaves a pipe, or a file size limit, fails
 * the build instead. */
BLENDINDEX_EXPORT int blendindex_build(const uint64_t* dataset_sizes, size_t dataset_count,
                                       const char* output_prefix, size_t output_prefix_length,
                                       const blendindex_build_options* options, char* message,
                                       size_t message_capacity, size_t* message_length);

/* ---- The order as a function -------------------------------------------------------------------
 * The order that blendindex_build writes can also be computed at any position without a file:
 * each dataset's count of records before a position, and the records of any slice, at the same
 * cost per record as a build. Records are written to the caller's memory as pairs of uint64_t in
 * the machine's byte order: dataset index, then sample index.
 *
 * Sizes above 2^52 (where the fractions that order the records no longer grow with every draw of
 * a dataset) reach a position by drawing every record before it: O(position x log datasets) time.
 * Every other seek takes O(datasets x log total) time and O(datasets) memory, whatever the
 * position. */

/* Which order, and what its sample indexes stand for. */
typedef struct blendindex_order_options {
    size_t size; /* sizeof(blendindex_order_options), as for blendindex_build_options */
    /* The blend, as in blendindex_build_options: the order is that of the counts. */
    int blend;
    const double* weights;
    uint64_t samples;
    const double* epochs;
    /* Without a seed (seeded 0), a record (d, j) is the j-th draw of dataset d, which stands for
     * sample j mod dataset_sizes[d]. With one (seeded 1), the sample index is the sample that draw
     * stands for: in pass k = j div dataset_sizes[d], sample pi(j mod dataset_sizes[d]) of a keyed
     * pseudorandom bijection pi of the seed, d and k (docs/permutation.md defines it bit for bit). */
    int seeded;
    uint64_t seed;
} blendindex_order_options;

/* Sets *options to the defaults (a plain order without a seed), with size set. */
BLENDINDEX_EXPORT void blendindex_order_options_init(blendindex_order_options* options);

/* counts[d] receives how many of the first position records of the order are of dataset d, for
 * each of the dataset_count datasets. Fails with BLENDINDEX_INVALID_ARGUMENT for a null array of a
 * dataset_count above 0, an options struct of a wrong size, a position beyond the total or options
 * that make no blend; BLENDINDEX_TOO_LARGE for counts that add up to more than 2^64 - 1 (or an
 * epoch count above it); BLENDINDEX_OUT_OF_MEMORY. options may be null for the defaults. */
BLENDINDEX_EXPORT int blendindex_counts_at(const uint64_t* dataset_sizes, size_t dataset_count,
                                           uint64_t position,
                                           const blendindex_order_options* options,
                                           uint64_t* counts, char* message,
                                           size_t message_capacity, size_t* message_length);

/* A position in the order, with the state to draw the records that follow it. */
typedef struct blendindex_cursor blendindex_cursor;

/* The end of the order, for blendindex_cursor_open's stop. */
#define BLENDINDEX_END UINT64_MAX

/* Opens a cursor at start that hands out the records up to stop, exclusive (BLENDINDEX_END: the
 * total). On success *cursor is a cursor that the caller closes with blendindex_cursor_close; on
 * a failure it is null. The sizes and options are copied. Fails with
 * BLENDINDEX_INVALID_ARGUMENT for a null cursor pointer, a null dataset_sizes of a dataset_count
 * above 0, an options struct of a wrong size, start > stop or stop beyond the total, or options
 * that make no blend; BLENDINDEX_TOO_LARGE as blendindex_counts_at; BLENDINDEX_OUT_OF_MEMORY. */
BLENDINDEX_EXPORT int blendindex_cursor_open(const uint64_t* dataset_sizes, size_t dataset_count,
                                             uint64_t start, uint64_t stop,
                                             const blendindex_order_options* options,
                                             blendindex_cursor** cursor, char* message,
                                             size_t message_capacity, size_t* message_length);

/* Writes the next min(capacity, stop - position) records to records (2 x capacity uint64_t) and
 * moves past them; *written, when written is not null, receives how many (0 at the stop and on a
 * failure). Fails with BLENDINDEX_INVALID_ARGUMENT, writing nothing, for a null cursor or a null
 * records of a capacity above 0, and with BLENDINDEX_OUT_OF_MEMORY, after which the cursor writes
 * nothing more. */
BLENDINDEX_EXPORT int blendindex_cursor_fill(blendindex_cursor* cursor, uint64_t* records,
                                             size_t capacity, size_t* written);

/* Moves the cursor to position, at most its stop, as an opening there with the same sizes, options
 * and stop would set it, but in the memory the cursor holds: with many datasets most of an
 * opening's cost is taking fresh memory from the system, which this saves (a reader of chunks
 * far apart keeps one cursor). Any position up to the stop, before or after the current one.
 * Fails with BLENDINDEX_INVALID_ARGUMENT, changing nothing, for a null cursor or a position beyond
 * the stop, and with BLENDINDEX_OUT_OF_MEMORY, after which the cursor writes nothing until a
 * seek succeeds. */
BLENDINDEX_EXPORT int blendindex_cursor_seek(blendindex_cursor* cursor, uint64_t position);

/* The position of the next record that blendindex_cursor_fill writes, and the stop. */
BLENDINDEX_EXPORT uint64_t blendindex_cursor_position(const blendindex_cursor* cursor);
BLENDINDEX_EXPORT uint64_t blendindex_cursor_stop(const blendindex_cursor* cursor);

/* Frees the cursor; null is allowed. */
BLENDINDEX_EXPORT void blendindex_cursor_close(blendindex_cursor* cursor);

/* Turns count records (pairs as above, as drawn without a seed) of the order of dataset_sizes into
 * the samples they stand for under seed, in place: each sample index j of dataset d becomes the
 * seeded sample of that draw. Fails with BLENDINDEX_INVALID_ARGUMENT, changing nothing, for a
 * null records or dataset_sizes of a count above 0, a dataset index beyond dataset_count or a
 * dataset of size 0. */
BLENDINDEX_EXPORT int blendindex_seeded_samples(const uint64_t* dataset_sizes,
                                                size_t dataset_count, uint64_t seed,
                                                uint64_t* records, size_t count);

/* ---- Reading a finished index -------------------------------------------------------------- */

/* The files of an index that blendindex_index_open has checked, open for reading. */
typedef struct blendindex_index blendindex_index;

/* Opens and checks the index of a prefix without reading its records: PREFIX.meta.json,
 * PREFIX.input.json, PREFIX.blend.json when that name exists, and PREFIX.bin, which must hold
 * exactly 16 bytes per record of the meta file's total. Every file must be a regular file (each is
 * opened without blocking, so that a FIFO or a device at a name is refused at once instead of
 * hanging the call) and strict JSON: no byte order mark, no key twice in an object, unsigned
 * integers wherever counts are, finite numbers, nesting at most 64 deep. The input sizes must add
 * up to the meta file's total, and a blend description's counts must be the input file's and be
 * what its sizes and its weights and samples, or its epochs, give (blendindex_weighted_counts,
 * blendindex_epoch_counts). Members of the meta file and of the description that this library
 * does not know are ignored, so that a later writer may add some. Once every file is open, the
 * call checks that each name still names the file it opened (the same device and inode, and no
 * description where there was none), so that a build that replaces the index meanwhile makes the
 * call fail instead of mixing two indexes.
 *
 * On success *index is the caller's, to close with blendindex_index_close; on a failure it is
 * null. Fails with BLENDINDEX_INVALID_ARGUMENT for a null index pointer, a null prefix of a length
 * above 0 or a prefix with a zero byte; BLENDINDEX_IO_ERROR for a file that cannot be opened or
 * read (a missing one included) or a name that changed during the call; BLENDINDEX_BAD_INDEX for
 * a file that breaks the rules above; BLENDINDEX_OUT_OF_MEMORY. The message of a file's failure
 * starts with the file's name, which is how the prefix and the suffix spell it
 * ("out/x.input.json: line 1: expected ',' or ']', found 'x'"), so that a face can show it as it
 * is. */
BLENDINDEX_EXPORT int blendindex_index_open(const char* prefix, size_t prefix_length,
                                            blendindex_index** index, char* message,
                                            size_t message_capacity, size_t* message_length);

/* The records of the index (the meta file's total). */
BLENDINDEX_EXPORT uint64_t blendindex_index_total(const blendindex_index* index);
/* How many datasets the index is of: the length of every array below except weights and epochs,
 * which have it too when they are not null. */
BLENDINDEX_EXPORT size_t blendindex_index_dataset_count(const blendindex_index* index);
/* The counts that the order is of, as PREFIX.input.json holds them: the records of each dataset. */
BLENDINDEX_EXPORT const uint64_t* blendindex_index_counts(const blendindex_index* index);
/* The blendindex_blend_kind of the index: BLENDINDEX_BLEND_PLAIN without PREFIX.blend.json. */
BLENDINDEX_EXPORT int blendindex_index_blend(const blendindex_index* index);
/* The real sizes of the datasets that the description gives (the counts, for a plain index). */
BLENDINDEX_EXPORT const uint64_t* blendindex_index_sizes(const blendindex_index* index);
/* The weights and samples of a weighted index; null and 0 otherwise. */
BLENDINDEX_EXPORT const double* blendindex_index_weights(const blendindex_index* index);
BLENDINDEX_EXPORT uint64_t blendindex_index_samples(const blendindex_index* index);
/* The epoch counts of an upsampled index; null otherwise. */
BLENDINDEX_EXPORT const double* blendindex_index_epochs(const blendindex_index* index);
/* PREFIX.bin's descriptor, opened read-only and close-on-exec and owned by the index: the file
 * whose length was checked, for reading or mapping its records until blendindex_index_close. */
BLENDINDEX_EXPORT int blendindex_index_fd(const blendindex_index* index);
/* Closes the index's descriptor and frees it; null is allowed. The arrays above are valid until
 * then. */
BLENDINDEX_EXPORT void blendindex_index_close(blendindex_index* index);

/* Reads text (length bytes, no zero byte needed) as a JSON array of unsigned integers, the content
 * of an input file or of a sizes file, by the rules of blendindex_index_open. *count, when count is
 * not null, receives how many values the array holds, and the first min(count, capacity) of them
 * are written to sizes, which may be null when capacity is 0 (call once for the count, then again
 * with room for all). Fails with BLENDINDEX_INVALID_ARGUMENT for text that is no such array; the
 * message says on which line and why, and nothing else ("line 1: expected ',' or ']', found 'x'",
 * "line 2: '"4"' is not a size (0 to 18446744073709551615)"). A null text of a length above 0 is
 * INVALID_ARGUMENT too, and so is a null sizes of a capacity above 0. */
BLENDINDEX_EXPORT int blendindex_parse_sizes(const char* text, size_t length, uint64_t* sizes,
                                             size_t capacity, size_t* count, char* message,
                                             size_t message_capacity, size_t* message_length);

/* The records of shard rank of ranks contiguous shards of total records:
 * [floor(rank * total / ranks), floor((rank + 1) * total / ranks)), computed exactly for every
 * total, into *start and *stop. The shards cover the records once each, in order, and their
 * lengths differ by at most 1. Fails with BLENDINDEX_INVALID_ARGUMENT for ranks of 0, rank not
 * below ranks, or a null start or stop. */
BLENDINDEX_EXPORT int blendindex_shard_bounds(uint64_t total, uint64_t rank, uint64_t ranks,
                                              uint64_t* start, uint64_t* stop, char* message,
                                              size_t message_capacity, size_t* message_length);

#ifdef __cplusplus
}
#endif

#endif /* BLENDINDEX_H */
