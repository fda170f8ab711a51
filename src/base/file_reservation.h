// Reserving the space of a file that is written from its start, whole before the first byte or
// part by part while it is written, so that a file that cannot fit fails early rather than after
// filling the disk.
#pragma once

#include <cstdint>

#include "base/file_ops.h"
#include "base/io_status.h"

namespace blendindex {

// Reserves with fallocate(2) on a regular file; on anything else, with no fallocate among the
// ops, or on a file system that cannot reserve (EOPNOTSUPP), the file is written as it comes.
// Until complete(), the destructor trims the file back to the bytes written (the descriptor's
// offset), so that no reserved tail stays behind a failed write. A reservation that fails trims
// the file to nothing at once: the space it may have taken goes back, and so does any part of the
// file written meanwhile, which leaves a failed file as one reserved whole before its first byte
// would.
//
// Not thread safe: one thread at a time reserves, and the owner reads failed() only after it.
class file_reservation final {
  public:
    // A reservation of this many bytes at a time lets writes of the same file in between.
    static constexpr std::uint64_t part_size = std::uint64_t{8} << 20;

    // The descriptor stays the caller's, and must outlive the object.
    file_reservation(int fd, const file_ops& ops) : fd_(fd), ops_(&ops) {}
    ~file_reservation();
    file_reservation(const file_reservation&) = delete;
    file_reservation& operator=(const file_reservation&) = delete;

    // Plans the reservation of the file's first length bytes; pending() says whether any is to
    // be made. A regular file that its file system cannot hold fails here, before a byte is
    // reserved, with the errors the reservation would meet: EFBIG for a length beyond the largest
    // file that the file system or the process's file size limit allows, ENOSPC for one beyond the
    // free space that a writer without privileges may take (ops.fstatvfs, when there is one).
    // fallocate alone would take blocks until the disk is full before it fails, and other
    // programs' writes would fail meanwhile.
    io_status plan(std::uint64_t length);
    bool pending() const { return reserved_ < length_; }
    // Whether the planned reservation would allocate the file's memory itself, as on tmpfs
    // (ops.fstatfs), so that it costs as much as the writes that it would spare and serialises
    // with them on the file's lock; a disk's reservation only marks its blocks taken.
    bool allocates_pages() const { return allocates_pages_; }
    // The bytes from the start reserved so far.
    std::uint64_t reserved() const { return reserved_; }
    // Reserves the next part of up to part_size bytes, or all that is pending.
    io_status reserve_part();
    io_status reserve_all();
    // Whether a reservation failed, which is then the file's error.
    bool failed() const { return failed_; }

    // Every byte is written: the file is as long as it was reserved.
    void complete() { trim_on_failure_ = false; }

  private:
    io_status reserve(std::uint64_t length);

    int fd_;
    const file_ops* ops_;
    std::uint64_t length_ = 0;
    std::uint64_t reserved_ = 0;  // bytes from the start
    bool trim_on_failure_ = false;
    bool failed_ = false;
    bool allocates_pages_ = false;
};

}  // namespace blendindex
