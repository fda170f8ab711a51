// The system calls through which output files are created, written, reserved, trimmed, synced,
// closed, renamed and removed, each relative to the descriptor of their directory, and through
// which their file system's free space is read. The real ones are the default; tests substitute
// functions that fail on purpose, and leave null those that the code under test does not call.
#pragma once

#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>

namespace blendindex {

struct file_ops final {
    int (*openat)(int directory, const char* name, int flags, mode_t mode) = nullptr;
    ssize_t (*write)(int fd, const void* data, size_t size) = nullptr;
    // pwrite(2), for files written at several offsets at once; null keeps a build to one stream.
    ssize_t (*pwrite)(int fd, const void* data, size_t size, off_t offset) = nullptr;
    int (*close)(int fd) = nullptr;
    int (*unlinkat)(int directory, const char* name, int flags) = nullptr;
    int (*renameat)(int from_directory, const char* from, int to_directory,
                    const char* to) = nullptr;
    int (*fdatasync)(int fd) = nullptr;  // for files
    int (*fsync)(int fd) = nullptr;      // for directories
    // fallocate(2) with mode 0, and ftruncate(2); null skips the reservation of an index file.
    int (*fallocate)(int fd, int mode, off_t offset, off_t length) = nullptr;
    int (*ftruncate)(int fd, off_t length) = nullptr;
    // sync_file_range(2), which starts the writeback of a regular file's range without waiting
    // for it; null leaves the writeback to the system until the file is synced.
    int (*sync_file_range)(int fd, off_t offset, off_t length, unsigned int flags) = nullptr;
    // fstatvfs(2), for the free space of an index's file system; null skips that check.
    int (*fstatvfs)(int fd, struct statvfs* info) = nullptr;
    // fstatfs(2), for the kind of an index's file system (f_type); null counts as a disk.
    int (*fstatfs)(int fd, struct statfs* info) = nullptr;
};

const file_ops& real_file_ops();

}  // namespace blendindex
