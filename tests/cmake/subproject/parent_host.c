/*
 * Calls sample from C and exits 0 only if parent.meta.json then exists.
 */
#include <blendindex.h>
#include <string.h>
#include <unistd.h>

int main(void) {
    const uint64_t sizes[] = {3, 1};
    const char* prefix = "parent";
    sample(sizes, 2, prefix, strlen(prefix));
    return access("parent.meta.json", F_OK) == 0 ? 0 : 1;
}
