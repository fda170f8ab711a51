/* A C host: builds an index through the public header and survives a failing call. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "blendindex.h"

/* Calls sample twice in a fresh temporary directory, with a usable prefix and then with one under
   a directory that does not exist, and judges each call by the files on disk. Failed checks only
   add to one count, so later checks still run, and main turns that count into the exit code. */
static int failures = 0;

static void expect(int condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

/* Returns -1 if the file cannot be opened, which matches no expected size. Reading stops at
   capacity, so the buffer must exceed the expected size for an overlong file to show. */
static long read_all(const char* path, unsigned char* buffer, long capacity) {
    FILE* file = fopen(path, "rb");
    if (file == NULL) return -1;
    long size = (long)fread(buffer, 1, (size_t)capacity, file);
    fclose(file);
    return size;
}

int main(void) {
    char dir[] = "/tmp/blendindex-c-host-XXXXXX";
    if (mkdtemp(dir) == NULL) return 1;
    char prefix[256];
    char path[300];
    unsigned char bytes[256];
    snprintf(prefix, sizeof prefix, "%s/blend", dir);

    const uint64_t sizes[] = {3, 1};
    sample(sizes, 2, prefix, strlen(prefix));

    /* Sizes 3 and 1 give 4 records of two little-endian 64-bit numbers, source then position
       within it: 4 * 16 = 64 bytes. */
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
    /* The length comes first: a missing file's -1 ends the test before memcmp looks at bytes left
       from the index file. */
    expect(meta_size == (long)strlen(meta) && memcmp(bytes, meta, strlen(meta)) == 0, "meta file");

    /* A failing call returns to the host and leaves no meta file. */
    char missing[300];
    snprintf(missing, sizeof missing, "%s/no/such/dir/blend", dir);
    sample(sizes, 2, missing, strlen(missing));
    snprintf(path, sizeof path, "%s.meta.json", missing);
    expect(access(path, F_OK) != 0, "no meta file after a failed call");

    char command[400];
    /* Reached even after failed checks, since expect never exits. */
    snprintf(command, sizeof command, "rm -rf '%s'", dir);
    if (system(command) != 0) return 1;
    if (failures == 0) printf("c host: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
