#include "base/file_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>  // renameat

namespace blendindex {
namespace {

int real_openat(int directory, const char* name, int flags, mode_t mode) {
    return ::openat(directory, name, flags, mode);
}

}  // namespace

const file_ops& real_file_ops() {
    static constexpr file_ops ops{real_openat, ::write, ::close,     ::unlinkat,  ::renameat,
                                  ::fdatasync, ::fsync, ::fallocate, ::ftruncate, ::fstatvfs};
    return ops;
}

}  // namespace blendindex
