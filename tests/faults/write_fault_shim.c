/* Preloaded into a test's child process: makes one chosen write on one chosen file misbehave.
 *
 * WRITE_FAULT="TARGET N KIND" picks the N-th write (counted from 1) on TARGET, which is either a
 * descriptor number ("2") or the end of the path that a descriptor names (".bin"). KIND is one of
 *   none     every write goes through (count the writes),
 *   eintr    the write fails with EINTR before taking a byte,
 *   partial  the write takes only the first half of its bytes,
 *   zero     the write takes nothing and returns 0,
 *   eio, enospc  the write fails with that error.
 * Only the N-th write is touched; the ones before and after it go through. When WRITE_FAULT_COUNT
 * names a file, the number of writes seen on TARGET is written there at exit. write and writev are
 * covered, which are all that the library writes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

enum fault_kind { fault_none, fault_eintr, fault_partial, fault_zero, fault_eio, fault_enospc };

static int target_fd = -1;      /* the descriptor to watch, or -1 to match by path */
static char target_suffix[256]; /* the path ending to watch when target_fd is -1 */
static long fault_at = 0;
static enum fault_kind fault = fault_none;
static atomic_long writes_seen = 0;
static int active = 0;

static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_writev)(int, const struct iovec*, int);

static enum fault_kind parse_kind(const char* name) {
    static const struct {
        const char* name;
        enum fault_kind kind;
    } kinds[] = {{"eintr", fault_eintr},
                 {"partial", fault_partial},
                 {"zero", fault_zero},
                 {"eio", fault_eio},
                 {"enospc", fault_enospc}};
    for (size_t i = 0; i < sizeof kinds / sizeof kinds[0]; ++i) {
        if (strcmp(kinds[i].name, name) == 0) return kinds[i].kind;
    }
    return fault_none;
}

__attribute__((constructor)) static void load_fault(void) {
    /* dlsym returns an object pointer; POSIX guarantees it converts to a function pointer. */
    *(void**)&real_write = dlsym(RTLD_NEXT, "write");
    *(void**)&real_writev = dlsym(RTLD_NEXT, "writev");
    /* Programs that this one starts (tput) must not inherit the fault or overwrite the count. */
    const char* setting = getenv("WRITE_FAULT");
    unsetenv("LD_PRELOAD");
    if (setting == NULL) return;
    char target[256];
    char kind[32];
    if (sscanf(setting, "%255s %ld %31s", target, &fault_at, kind) != 3) return;
    char* end = NULL;
    const long fd = strtol(target, &end, 10);
    if (*end == '\0') {
        target_fd = (int)fd;
    } else {
        snprintf(target_suffix, sizeof target_suffix, "%s", target);
    }
    fault = parse_kind(kind);
    active = 1;
}

__attribute__((destructor)) static void save_count(void) {
    const char* count_file = getenv("WRITE_FAULT_COUNT");
    if (!active || count_file == NULL) return;
    FILE* out = fopen(count_file, "w");
    if (out == NULL) return;
    fprintf(out, "%ld\n", atomic_load(&writes_seen));
    fclose(out);
}

static int is_target(int fd) {
    if (!active) return 0;
    if (target_fd >= 0) return fd == target_fd;
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, path, sizeof path - 1);
    if (length < 0) return 0;
    path[length] = '\0';
    /* A temporary, "." NAME "." 8 hexadecimal digits ".tmp" (src/base/temporary_names.h), is
       written for NAME; the digits' dot is checked, the digits are not. */
    static const char temporary_end[] = ".tmp";
    const size_t tail = 1 + 8 + sizeof temporary_end - 1;
    const char* slash = strrchr(path, '/');
    const char* name = slash != NULL ? slash + 1 : path;
    if (name[0] == '.' && strlen(name) > tail + 1 &&
        strcmp(path + length - (sizeof temporary_end - 1), temporary_end) == 0 &&
        path[length - tail] == '.') {
        length -= (ssize_t)tail;
    }
    const size_t suffix_length = strlen(target_suffix);
    return (size_t)length >= suffix_length &&
           strncmp(path + length - suffix_length, target_suffix, suffix_length) == 0;
}

/* The fault for this write, or fault_none to let it through. */
static enum fault_kind fault_for(int fd, size_t size) {
    if (size == 0 || !is_target(fd)) return fault_none;
    return atomic_fetch_add(&writes_seen, 1) + 1 == fault_at ? fault : fault_none;
}

/* What a write that takes nothing returns: 0, or -1 with errno set. */
static ssize_t failed_write(enum fault_kind kind) {
    static const int error_of[] = {
        [fault_eintr] = EINTR, [fault_eio] = EIO, [fault_enospc] = ENOSPC};
    if (kind == fault_zero) return 0;
    errno = error_of[kind];
    return -1;
}

ssize_t write(int fd, const void* data, size_t size) {
    const enum fault_kind kind = fault_for(fd, size);
    if (kind == fault_none) return real_write(fd, data, size);
    if (kind != fault_partial) return failed_write(kind);
    return real_write(fd, data, size > 1 ? size / 2 : size);
}

ssize_t writev(int fd, const struct iovec* pieces, int count) {
    size_t size = 0;
    for (int i = 0; i < count; ++i) size += pieces[i].iov_len;
    const enum fault_kind kind = fault_for(fd, size);
    if (kind == fault_none) return real_writev(fd, pieces, count);
    if (kind != fault_partial) return failed_write(kind);
    /* Take the first half of the bytes, which may end inside a piece. */
    struct iovec half[64];
    size_t left = size > 1 ? size / 2 : size;
    int used = 0;
    for (; used < count && used < 64 && left > 0; ++used) {
        half[used] = pieces[used];
        if (half[used].iov_len > left) half[used].iov_len = left;
        left -= half[used].iov_len;
    }
    return real_writev(fd, half, used);
}
