/* A host for the fault tests: fault_host PREFIX SIZE... calls sample once and exits 0. Whether the
 * index is complete is read from the files it leaves. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "blendindex.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const size_t count = (size_t)(argc - 2);
    uint64_t* sizes = calloc(count > 0 ? count : 1, sizeof *sizes);
    if (sizes == NULL) return 2;
    for (size_t i = 0; i < count; ++i) sizes[i] = strtoull(argv[i + 2], NULL, 10);
    sample(sizes, count, argv[1], strlen(argv[1]));
    free(sizes);
    return 0;
}
