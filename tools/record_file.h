// Reading the records of an index file through a descriptor that the caller owns: a block of raw
// bytes at a time for comparing with drawn records, or one record at a time for passes that look
// at each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace blendindex::tool {

// How much of a read came back: every byte asked for unless the file ended first (the bytes
// before its end) or a read failed (error says why; bytes holds what came before).
struct read_outcome final {
    std::size_t bytes = 0;
    std::optional<std::string> error;  // "Input/output error (os error 5)"
};

// Reads up to size bytes from fd at its offset, continuing after short reads and EINTR.
read_outcome read_fully(int fd, unsigned char* into, std::size_t size);

// Opens path read-only, close-on-exec and without blocking (a FIFO would otherwise wait for a
// writer), and checks that it is a regular file. Returns the descriptor, or -1 with error set
// ("No such file or directory (os error 2)", "not a regular file").
int open_regular_file(const std::string& path, std::string& error);

// The records of fd in file order, from its offset, through a fixed buffer.
class record_file_reader final {
  public:
    // path names the file in the faults.
    record_file_reader(int fd, std::string path);

    // The next record; false at the end of the file or on an error (see fault()).
    bool next(std::uint64_t& dataset, std::uint64_t& sample);

    // The record at a position, read directly; false past the end of the file or on an error.
    bool read_at(std::uint64_t position, std::uint64_t& dataset, std::uint64_t& sample);

    std::uint64_t records_read() const { return records_read_; }
    const std::optional<std::string>& error() const { return error_; }
    // The error that ended next(), as a fault at the record it stopped at ("PATH: record 3:
    // cannot read: ..."); nullopt when the records ran to the end of the file.
    std::optional<std::string> read_fault() const;

  private:
    bool refill();

    int fd_;
    std::string path_;
    std::vector<unsigned char> buffer_;
    std::size_t pos_ = 0;  // buffer_[pos_, filled_) holds bytes not handed out yet
    std::size_t filled_ = 0;
    std::uint64_t records_read_ = 0;
    std::optional<std::string> error_;
};

}  // namespace blendindex::tool
