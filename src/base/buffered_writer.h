// A write buffer of fixed size over a file descriptor that it owns.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "base/file_ops.h"
#include "base/io_status.h"
#include "base/slow_files.h"

namespace blendindex {

class buffered_writer final {
  public:
    static constexpr std::size_t buffer_size = 8192;

    // Takes ownership of fd, which must be open for writing.
    buffered_writer(int fd, const file_ops& ops) : fd_(fd), ops_(&ops) {}
    // Writes out what is still buffered and closes the descriptor; errors are lost here, so code
    // that cares about them calls close() first.
    ~buffered_writer();

    buffered_writer(const buffered_writer&) = delete;
    buffered_writer& operator=(const buffered_writer&) = delete;

    // Lets stop end the writes of a file that is not a regular one (a FIFO, a pipe, a device)
    // where they would wait for its reader: they then wait in slices (slow_files.h) and fail with
    // io_status::cancelled() once stop is raised. A write that a signal interrupts fails so too
    // once stop is raised, also on a regular file. Regular files are otherwise written as before.
    // stop's flags must outlive the writer, or the next watch().
    void watch(const stop_request& stop) {
        stop_ = stop;
        make_writes_sliced(fd_);
    }
    const stop_request& watched() const { return stop_; }

    // Bytes that fit in the free space are only copied; a longer piece first writes out the buffer,
    // and then goes straight to the file when it is at least a whole buffer long.
    io_status append(const void* data, std::size_t size) {
        // Written so that a constant size folds the test away in either direction.
        if (size <= buffer_size && used_ <= buffer_size - size) {
            std::memcpy(buffer_.data() + used_, data, size);
            used_ += size;
            return io_status::success();
        }
        return append_unbuffered(data, size);
    }
    io_status append(std::string_view text) { return append(text.data(), text.size()); }

    // The free space of the buffer, for a producer that builds its bytes in place instead of
    // copying them in: it writes up to free_space() bytes at reserve(), then commit()s how many
    // it wrote, which appends them as append() of the same bytes would have when they fit. The
    // space is aligned for any object, so that records can be written there as records.
    std::size_t free_space() const { return buffer_size - used_; }
    void* reserve() { return buffer_.data() + used_; }
    void commit(std::size_t size) { used_ += size; }

    // Writes out the buffer, then size bytes of data straight to the file, in one write where the
    // system takes them so; for a producer that fills buffers of its own.
    io_status write_through(const void* data, std::size_t size);

    // Writes out the buffer; the descriptor stays open.
    io_status flush();
    // Writes out the buffer and waits until the file's data is on the disk (fdatasync). A file
    // that has no disk to sync to (a pipe, a terminal, /dev/null: EINVAL) counts as synced.
    io_status sync();
    // Writes out the buffer and closes the descriptor, returning the first error of the two. The
    // writer is dead afterwards: further calls fail with EBADF.
    io_status close();

  private:
    io_status append_unbuffered(const void* data, std::size_t size);
    io_status write_fully(const char* data, std::size_t size);

    int fd_;  // -1 once closed
    const file_ops* ops_;
    stop_request stop_;
    // buffer_[0, used_) holds the bytes that have not yet been written to fd_.
    std::size_t used_ = 0;
    alignas(alignof(std::max_align_t)) std::array<char, buffer_size> buffer_;
};

}  // namespace blendindex
