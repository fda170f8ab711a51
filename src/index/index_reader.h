// Reading a finished index: the meta and input files checked against each other and against the
// size of the index file, and the records streamed in file order. This is the one reader of these
// files; the tool uses it, and the Python package's meta reader follows its rules (see
// json_reader.h). Every file is opened without blocking and must be a regular file, so that a
// FIFO or a device at one of the names is refused instead of hanging the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/index_format.h"

namespace blendindex {

// "(1, 0)"
std::string to_string(const BlendedIndexEntry& record);

// What is wrong with an index, and in which file.
struct index_fault final {
    std::string file;
    std::string message;  // "record 2: expected sample index 1 of dataset 0, found 5"

    std::string describe() const { return file + ": " + message; }
};

index_fault record_fault(const std::string& file, std::uint64_t record, const std::string& expected,
                         const std::string& found);

// A meta file is one short line; anything much larger is not one, and is refused unread.
inline constexpr std::size_t meta_file_limit = 65536;
// An input file holds up to 21 bytes per size; this allows some twelve million datasets and keeps
// a damaged file from filling the memory. Both limits are checked against the file's size before
// anything is read.
inline constexpr std::size_t input_file_limit = 256u << 20;

// Reads a meta file: an object whose "dtype" is "uint64", whose "total_count" is an unsigned
// integer and whose "shape" is [total_count, 2]. Other members are ignored, so that a later
// writer may add some. The fault names path.
std::optional<index_fault> read_meta_file(const std::string& path, std::uint64_t& total_count);

// Reads an input file: an array of unsigned integers. The fault names path.
std::optional<index_fault> read_input_file(const std::string& path,
                                           std::vector<std::uint64_t>& sizes);

// The rules of the two readers above for the bytes of a file already read; the fault names path.
std::optional<index_fault> parse_meta_text(const std::string& path, std::string_view text,
                                           std::uint64_t& total_count);
std::optional<index_fault> parse_input_text(const std::string& path, std::string_view text,
                                            std::vector<std::uint64_t>& sizes);

struct index_header final {
    output_paths paths;
    std::uint64_t total_count = 0;
    std::vector<std::uint64_t> dataset_sizes;
};

// Reads PREFIX.meta.json and PREFIX.input.json and checks that the meta file says "uint64" and
// [total_count, 2], that PREFIX.bin is a regular file of exactly 16 * total_count bytes and that
// the sizes add up to total_count. The records themselves are not read.
std::optional<index_fault> load_index_header(const std::string& prefix, index_header& header);

// Streams the records of an index file through a fixed buffer, so that memory does not grow with
// the file.
class record_reader final {
  public:
    record_reader() = default;
    ~record_reader();
    record_reader(const record_reader&) = delete;
    record_reader& operator=(const record_reader&) = delete;

    // Returns a fault naming the file and the system's error (or that it is not a regular file),
    // or nullopt once the file is open.
    std::optional<index_fault> open(const std::string& path);

    // The next record in file order; false at the end of the file or on an error (see error()).
    // A trailing piece shorter than a record counts as an error.
    bool next(BlendedIndexEntry& record) {
        if (filled_ - pos_ < record_size && !refill()) return false;
        record = decode_record(buffer_ + pos_);
        pos_ += record_size;
        ++records_read_;
        return true;
    }

    // The record at a position, read directly; false past the end or on an error.
    bool read_at(std::uint64_t position, BlendedIndexEntry& record);

    std::uint64_t records_read() const { return records_read_; }
    const std::optional<std::string>& error() const { return error_; }
    // The error that ended next(), as a fault at the record it stopped at; nullopt when the
    // records ran to the end of the file.
    std::optional<index_fault> read_fault() const;

  private:
    bool refill();

    static constexpr std::size_t buffer_size = 4096 * record_size;

    std::string path_;
    int fd_ = -1;
    unsigned char buffer_[buffer_size];
    std::size_t pos_ = 0;  // buffer_[pos_, filled_) holds bytes not handed out yet
    std::size_t filled_ = 0;
    std::uint64_t records_read_ = 0;
    std::optional<std::string> error_;
};

}  // namespace blendindex
