#include "base/file_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>  // rename

namespace blendindex {
namespace {

int real_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

}  // namespace

const file_ops& real_file_ops() {
    static constexpr file_ops ops{real_open, ::write,     ::close, ::unlink,
                                  ::rename,  ::fdatasync, ::fsync};
    return ops;
}

}  // namespace blendindex
