/* A C host: builds an index through the public header and survives a failing call. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "blendindex.h"

/* Drives the blendindex C interface from a plain C program and checks both the returned values and
   the exact bytes of the files it writes. The main function works through one temporary directory:
   a small index from the older call, a weighted one with options and progress, reopening that
   index, then the helper calls and failing cases. Failed checks add to a shared counter instead of
   stopping, and that counter decides the exit status. Order matters, because later steps reuse the
   path buffers, the options and the index built earlier. */
static int failures = 0;

/* Reports and counts a failure but returns normally, so one run shows every broken check and still
   reaches the cleanup at the end of main. */
static void expect(int condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

/* Returns the number of bytes read, or -1 if the file can't be opened. Reading stops at the
   capacity, so the buffer must be larger than the expected content for an overlong file to be
   noticed. */
static long read_all(const char* path, unsigned char* buffer, long capacity) {
    FILE* file = fopen(path, "rb");
    if (file == NULL) return -1;
    long size = (long)fread(buffer, 1, (size_t)capacity, file);
    fclose(file);
    return size;
}

struct progress_seen {
    uint64_t last_done;
    uint64_t total;
    int calls;
    int monotone;
};

static int record_progress(void* context, uint64_t done, uint64_t total) {
    struct progress_seen* seen = context;
    /* The flag must start at 1. It drops to 0 on the first backward step and is never raised
       again; a repeated value is accepted. */
    if (done < seen->last_done) seen->monotone = 0;
    seen->last_done = done;
    seen->total = total;
    ++seen->calls;
    return 0;
}

int main(void) {
    char dir[] = "/tmp/blendindex-c-host-XXXXXX";
    /* mkdtemp replaces the X characters in place, so dir has to be a writable array and not a
       pointer to a literal. */
    if (mkdtemp(dir) == NULL) return 1;
    char prefix[256];
    char path[300];
    unsigned char bytes[256];
    snprintf(prefix, sizeof prefix, "%s/blend", dir);

    const uint64_t sizes[] = {3, 1};
    sample(sizes, 2, prefix, strlen(prefix));

    /* Each record is two 8-byte little-endian integers, the data set and then the sample within
       it. Sizes 3 and 1 give 4 records, or 64 bytes, with the single sample of data set 1 in
       second place. */
    static const unsigned char expected_records[64] = {
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, /* (0, 0) */
        1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, /* (1, 0) */
        0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, /* (0, 1) */
        0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, /* (0, 2) */
    };
    snprintf(path, sizeof path, "%s.bin", prefix);
    expect(read_all(path, bytes, sizeof bytes) == 64, "index file holds 64 bytes");
    expect(memcmp(bytes, expected_records, 64) == 0, "index file holds the blended records");
    snprintf(path, sizeof path, "%s.meta.json", prefix);
    const char* meta = "{\"dtype\":\"uint64\",\"total_count\":4,\"shape\":[4,2]}";
    long meta_size = read_all(path, bytes, sizeof bytes);
    /* The length is compared first because the buffer has no terminator and still holds bytes from
       the index file read before. */
    expect(meta_size == (long)strlen(meta) && memcmp(bytes, meta, strlen(meta)) == 0, "meta file");

    /* A failing call returns to the host and leaves no meta file. */
    char missing[300];
    snprintf(missing, sizeof missing, "%s/no/such/dir/blend", dir);
    sample(sizes, 2, missing, strlen(missing));
    snprintf(path, sizeof path, "%s.meta.json", missing);
    expect(access(path, F_OK) != 0, "no meta file after a failed call");

    /* The API with results: a weighted blend, its status, its message and its progress. */
    struct progress_seen seen = {0, 0, 0, 1};
    blendindex_build_options options;
    /* Must run before the assignments below, which replace individual defaults. */
    blendindex_build_options_init(&options);
    expect(options.size == sizeof options, "options_init sets the size");
    const double weights[] = {1, 1};
    options.blend = BLENDINDEX_BLEND_WEIGHTED;
    options.weights = weights;
    /* Equal weights split 6 samples into 3 and 3, so data set 1 is drawn 3 times although its size
       is 1. */
    options.samples = 6;
    options.progress = BLENDINDEX_PROGRESS_CALLBACK;
    options.progress_callback = record_progress;
    options.progress_context = &seen;
    /* The text and the 99 below are markers: finding them empty and 0 afterwards proves that a
       successful call writes both. */
    char message[128] = "untouched";
    size_t length = 99;
    snprintf(path, sizeof path, "%s/weighted", dir);
    int status = blendindex_build(sizes, 2, path, strlen(path), &options, message, sizeof message,
                                  &length);
    expect(status == BLENDINDEX_OK, "a weighted build succeeds");
    expect(length == 0 && message[0] == '\0', "success leaves an empty message");
    expect(seen.calls >= 1 && seen.monotone && seen.last_done == 6 && seen.total == 6,
           "the callback ends at the total");
    snprintf(missing, sizeof missing, "%s/weighted.input.json", dir);
    expect(read_all(missing, bytes, sizeof bytes) == 5 && memcmp(bytes, "[3,3]", 5) == 0,
           "the input file holds the weighted counts");
    snprintf(missing, sizeof missing, "%s/weighted.blend.json", dir);
    const char* blend = "{\"sizes\":[3,1],\"weights\":[1.0,1.0],\"samples\":6,\"counts\":[3,3]}";
    long blend_size = read_all(missing, bytes, sizeof bytes);
    expect(blend_size == (long)strlen(blend) && memcmp(bytes, blend, strlen(blend)) == 0,
           "the blend description");

    /* The index just built, opened and checked through the header. */
    blendindex_index* index = NULL;
    status = blendindex_index_open(path, strlen(path), &index, message, sizeof message, NULL);
    expect(status == BLENDINDEX_OK && index != NULL, "the weighted index opens");
    /* A failed check doesn't stop the program, so the accessors need their own guard against a
       null index. */
    if (index != NULL) {
        expect(blendindex_index_total(index) == 6, "index total");
        expect(blendindex_index_dataset_count(index) == 2 && blendindex_index_counts(index)[1] == 3,
               "index counts");
        expect(blendindex_index_blend(index) == BLENDINDEX_BLEND_WEIGHTED &&
                   blendindex_index_samples(index) == 6 && blendindex_index_sizes(index)[0] == 3,
               "index blend");
        expect(blendindex_index_fd(index) >= 0, "index descriptor");
        blendindex_index_close(index);
    }
    /* Here the path of the blend description serves as a prefix, and no meta file exists under it.
       The index variable still holds the closed handle, so the null check shows that a failed open
       resets it. */
    status = blendindex_index_open(missing, strlen(missing), &index, message, sizeof message,
                                   NULL);
    expect(status == BLENDINDEX_IO_ERROR && index == NULL, "a prefix without a meta file");
    uint64_t bounds[2] = {0, 0};
    status = blendindex_shard_bounds(10, 1, 3, &bounds[0], &bounds[1], NULL, 0, NULL);
    expect(status == BLENDINDEX_OK && bounds[0] == 3 && bounds[1] == 6, "shard bounds");
    size_t count = 0;
    uint64_t parsed[2] = {0, 0};
    /* The 6 is the length of the text in characters, and the 2 is the room in parsed. */
    status = blendindex_parse_sizes("[7, 8]", 6, parsed, 2, &count, NULL, 0, NULL);
    expect(status == BLENDINDEX_OK && count == 2 && parsed[1] == 8, "parse sizes");

    snprintf(missing, sizeof missing, "%s/no/such/dir/blend", dir);
    options.progress = BLENDINDEX_PROGRESS_NONE;
    /* A capacity of 8 leaves 7 characters plus the terminator, hence "Failed " with its trailing
       space, while length still reports the full message. */
    status = blendindex_build(sizes, 2, missing, strlen(missing), &options, message, 8, &length);
    expect(status == BLENDINDEX_IO_ERROR, "a failed build says why");
    expect(strcmp(message, "Failed ") == 0, "the message is cut to its capacity");
    expect(length > 8, "the whole length is reported");
    expect(strcmp(blendindex_status_text(status), "input/output error") == 0, "status text");

    uint64_t counts[2] = {0, 0};
    const double epochs[] = {2, 0.5};
    /* Two epochs of 3 samples give 6; half an epoch of 1 sample gives 1, not 0. */
    status = blendindex_epoch_counts(sizes, 2, epochs, counts, NULL, 0, NULL);
    expect(status == BLENDINDEX_OK && counts[0] == 6 && counts[1] == 1, "epoch counts");
    status = blendindex_weighted_counts(sizes, 2, weights, 0, counts, message, sizeof message,
                                        NULL);
    expect(status == BLENDINDEX_INVALID_ARGUMENT &&
               strcmp(message, "Failed to compute blended data set index counts.: the number of "
                               "samples must be at least 1") == 0,
           "weighted counts refuse 0 samples");
    /* Compares the constants compiled in from the header with what the linked library reports,
       which exposes a mismatched pair. */
    expect(blendindex_version_number() == BLENDINDEX_VERSION_NUMBER, "runtime version number");
    expect(strcmp(blendindex_version_string(), BLENDINDEX_VERSION_STRING) == 0, "runtime version");

    char command[400];
    snprintf(command, sizeof command, "rm -rf '%s'", dir);
    if (system(command) != 0) return 1;
    if (failures == 0) printf("c host: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
