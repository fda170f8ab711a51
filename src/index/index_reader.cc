#include "index/index_reader.h"

#include <unistd.h>

#include <cerrno>
#include <variant>

#include "base/io_status.h"
#include "base/regular_file.h"
#include "index/json_reader.h"

namespace blendindex {
namespace {

const json_value* member(const json_object& object, const std::string& key) {
    for (const auto& [name, value] : object) {
        if (name == key) return &value;
    }
    return nullptr;
}

std::optional<index_fault> parse_document(const std::string& path, std::string_view text,
                                          json_value& document) {
    auto parsed = parse_json(text);
    if (const json_error* error = std::get_if<json_error>(&parsed)) {
        return index_fault{path, "line " + std::to_string(error->line) + ": " + error->message};
    }
    document = std::move(std::get<json_value>(parsed));
    return std::nullopt;
}

}  // namespace

std::optional<index_fault> read_meta_file(const std::string& path, std::uint64_t& total_count) {
    std::string text;
    if (std::optional<std::string> error = read_regular_file(path, meta_file_limit, text)) {
        index_fault fault{path, "cannot read: " + *error};
        if (fault.message.starts_with("cannot read: No such file")) {
            fault.message += "; without it the index is incomplete";
        }
        return fault;
    }
    return parse_meta_text(path, text, total_count);
}

std::optional<index_fault> parse_meta_text(const std::string& path, std::string_view text,
                                           std::uint64_t& total_count) {
    json_value document;
    if (std::optional<index_fault> fault = parse_document(path, text, document)) return fault;
    const json_object* object = document.as_object();
    if (object == nullptr) return index_fault{path, "expected an object, found " + document.text};

    const json_value* dtype = member(*object, "dtype");
    if (dtype == nullptr) return index_fault{path, "has no \"dtype\""};
    if (dtype->as_string() == nullptr || *dtype->as_string() != "uint64") {
        return index_fault{path, "expected dtype \"uint64\", found " + dtype->text};
    }
    const json_value* total = member(*object, "total_count");
    if (total == nullptr) return index_fault{path, "has no \"total_count\""};
    if (total->as_uint() == nullptr) {
        return index_fault{path, "expected an unsigned total_count, found " + total->text};
    }
    total_count = *total->as_uint();

    const std::string expected_shape = "[" + std::to_string(total_count) + ",2]";
    const json_value* shape = member(*object, "shape");
    if (shape == nullptr) return index_fault{path, "has no \"shape\""};
    const json_array* dims = shape->as_array();
    const bool shape_matches = dims != nullptr && dims->size() == 2 && (*dims)[0].as_uint() &&
                               *(*dims)[0].as_uint() == total_count && (*dims)[1].as_uint() &&
                               *(*dims)[1].as_uint() == 2;
    if (!shape_matches) {
        std::string found = "[";
        if (dims == nullptr) {
            found = shape->text;
        } else {
            for (std::size_t i = 0; i < dims->size(); ++i) {
                found += (i ? "," : "") + (*dims)[i].text;
            }
            found += "]";
        }
        return index_fault{path, "expected shape " + expected_shape + ", found " + found};
    }
    return std::nullopt;
}

std::optional<index_fault> read_input_file(const std::string& path,
                                           std::vector<std::uint64_t>& sizes) {
    std::string text;
    if (std::optional<std::string> error = read_regular_file(path, input_file_limit, text)) {
        return index_fault{path, "cannot read: " + *error};
    }
    return parse_input_text(path, text, sizes);
}

std::optional<index_fault> parse_input_text(const std::string& path, std::string_view text,
                                            std::vector<std::uint64_t>& sizes) {
    json_value document;
    if (std::optional<index_fault> fault = parse_document(path, text, document)) return fault;
    const json_array* items = document.as_array();
    if (items == nullptr)
        return index_fault{path, "expected an array of sizes, found " + document.text};
    sizes.clear();
    for (std::size_t d = 0; d < items->size(); ++d) {
        const std::uint64_t* size = (*items)[d].as_uint();
        if (size == nullptr) {
            return index_fault{path, "size of dataset " + std::to_string(d) +
                                         ": expected an unsigned integer, found " +
                                         (*items)[d].text};
        }
        sizes.push_back(*size);
    }
    return std::nullopt;
}

std::string to_string(const BlendedIndexEntry& record) {
    return "(" + std::to_string(record.dataset_index) + ", " + std::to_string(record.sample_index) +
           ")";
}

index_fault record_fault(const std::string& file, std::uint64_t record, const std::string& expected,
                         const std::string& found) {
    return index_fault{
        file, "record " + std::to_string(record) + ": expected " + expected + ", found " + found};
}

std::optional<index_fault> load_index_header(const std::string& prefix, index_header& header) {
    std::optional<output_paths> paths = make_output_paths(prefix);
    if (!paths) return index_fault{prefix, "a prefix with a zero byte names no file"};
    header.paths = std::move(*paths);

    if (auto fault = read_meta_file(header.paths.meta, header.total_count)) return fault;

    // Opened rather than stat'ed, so that a FIFO or a device at the name is refused here as well;
    // the record reader checks again, since the name may point elsewhere by then.
    int fd = -1;
    std::uint64_t file_size = 0;
    if (auto error = open_regular_file(header.paths.index, fd, file_size)) {
        return index_fault{header.paths.index, "cannot read: " + *error};
    }
    ::close(fd);
    std::uint64_t expected_size = 0;
    if (__builtin_mul_overflow(header.total_count, record_size, &expected_size)) {
        return index_fault{header.paths.meta, "total_count " + std::to_string(header.total_count) +
                                                  " is more records than a file can hold"};
    }
    if (file_size != expected_size) {
        return index_fault{header.paths.index, "expected " + std::to_string(expected_size) +
                                                   " bytes (16 x " +
                                                   std::to_string(header.total_count) +
                                                   " records), found " + std::to_string(file_size)};
    }

    if (auto fault = read_input_file(header.paths.input, header.dataset_sizes)) return fault;
    const std::optional<std::uint64_t> sum = checked_total_count(header.dataset_sizes);
    if (!sum || *sum != header.total_count) {
        return index_fault{header.paths.input, "expected sizes that add up to total_count " +
                                                   std::to_string(header.total_count) + ", found " +
                                                   (sum ? "a sum of " + std::to_string(*sum)
                                                        : std::string("a sum beyond 64 bits"))};
    }
    return std::nullopt;
}

record_reader::~record_reader() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<index_fault> record_reader::open(const std::string& path) {
    path_ = path;
    std::uint64_t size = 0;
    error_ = open_regular_file(path, fd_, size);
    if (!error_) return std::nullopt;
    return index_fault{path_, "cannot read: " + *error_};
}

std::optional<index_fault> record_reader::read_fault() const {
    if (!error_) return std::nullopt;
    return index_fault{path_,
                       "record " + std::to_string(records_read_) + ": cannot read: " + *error_};
}

bool record_reader::refill() {
    if (fd_ < 0 || error_) return false;
    // A record may straddle two reads; its first part moves to the front of the buffer.
    const std::size_t kept = filled_ - pos_;
    for (std::size_t i = 0; i < kept; ++i) buffer_[i] = buffer_[pos_ + i];
    pos_ = 0;
    filled_ = kept;
    while (filled_ < record_size) {
        const ssize_t got = ::read(fd_, buffer_ + filled_, buffer_size - filled_);
        if (got < 0) {
            if (errno == EINTR) continue;
            error_ = os_error_text(errno);
            return false;
        }
        if (got == 0) {
            if (filled_ != 0) error_ = "the file ends inside a record";
            return false;
        }
        filled_ += static_cast<std::size_t>(got);
    }
    return true;
}

bool record_reader::read_at(std::uint64_t position, BlendedIndexEntry& record) {
    if (fd_ < 0 || position > static_cast<std::uint64_t>(INT64_MAX) / record_size) return false;
    unsigned char bytes[record_size];
    std::size_t got = 0;
    while (got < record_size) {
        const ssize_t n = ::pread(fd_, bytes + got, record_size - got,
                                  static_cast<off_t>(position * record_size + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = os_error_text(errno);
            return false;
        }
        if (n == 0) return false;
        got += static_cast<std::size_t>(n);
    }
    record = decode_record(bytes);
    return true;
}

}  // namespace blendindex
