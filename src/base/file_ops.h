// The system calls through which output files are created, written, synced, closed, renamed and
// removed. The real ones are the default; tests substitute functions that fail on purpose, and
// leave null those that the code under test does not call.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace blendindex {

struct file_ops final {
    int (*open)(const char* path, int flags, mode_t mode) = nullptr;
    ssize_t (*write)(int fd, const void* data, size_t size) = nullptr;
    int (*close)(int fd) = nullptr;
    int (*unlink)(const char* path) = nullptr;
    int (*rename)(const char* from, const char* to) = nullptr;
    int (*fdatasync)(int fd) = nullptr;  // for files
    int (*fsync)(int fd) = nullptr;      // for directories
};

const file_ops& real_file_ops();

}  // namespace blendindex
