// The system calls through which output files are created, written, closed and removed. The real
// ones are the default; tests substitute functions that fail on purpose.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace blendindex {

struct file_ops final {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*write)(int fd, const void* data, size_t size);
    int (*close)(int fd);
    int (*unlink)(const char* path);
};

const file_ops& real_file_ops();

}  // namespace blendindex
