// Reading the records of an index file through the descriptor that the library's index owns: a
// block of raw bytes at a time for comparing with drawn records, or one record at a time for
// passes that look at each. Reads go by position, never by the descriptor's offset, so that
// passes over one descriptor do not disturb each other.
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

// "PATH: record N: expected E, found F": the fault of the record at position.
std::string record_fault(const std::string& path, std::uint64_t position,
                         const std::string& expected, const std::string& found);

// The fault of a file that held fewer records than the index's total when it was read, although
// its length was checked when the index was opened.
std::string changed_file_fault(const std::string& path, std::uint64_t total, std::uint64_t found);

// Reads up to size bytes of fd from offset, continuing after short reads and EINTR.
read_outcome read_fully_at(int fd, std::uint64_t offset, unsigned char* into, std::size_t size);

// The records of fd in file order from its start, through a fixed buffer.
class record_file_reader final {
  public:
    // path names the file in the faults.
    record_file_reader(int fd, std::string path);

    // The next record; false at the end of the file or on an error (see read_fault()).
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
    std::uint64_t file_offset_ = 0;  // where the next refill reads
    std::size_t pos_ = 0;            // buffer_[pos_, filled_) holds bytes not handed out yet
    std::size_t filled_ = 0;
    std::uint64_t records_read_ = 0;
    std::optional<std::string> error_;
};

}  // namespace blendindex::tool
