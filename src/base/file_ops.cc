/*
 * Binds the call table's entries to the system's own functions, in one constant that every caller
 * shares.
 */
#include "base/file_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>  // renameat

namespace blendindex {
namespace {

// The system's openat is variadic, so its address cannot initialize a pointer whose mode parameter
// is fixed.
int real_openat(int directory, const char* name, int flags, mode_t mode) {
    return ::openat(directory, name, flags, mode);
}

}  // namespace

const file_ops& real_file_ops() {
    // Static because writers and reservations keep its address; an entry left out here would be
    // null.
    static constexpr file_ops ops{
        .openat = real_openat,
        .write = ::write,
        .pwrite = ::pwrite,
        .close = ::close,
        .unlinkat = ::unlinkat,
        .renameat = ::renameat,
        .fdatasync = ::fdatasync,
        .fsync = ::fsync,
        .fallocate = ::fallocate,
        .ftruncate = ::ftruncate,
        .sync_file_range = ::sync_file_range,
        .fstatvfs = ::fstatvfs,
        .fstatfs = ::fstatfs,
    };
    return ops;
}

}  // namespace blendindex
