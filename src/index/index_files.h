// The files of a finished index opened together and checked against each other, without reading
// the records: what blendindex_index_open exports, and the one place that decides whether a prefix
// holds an index. The rules of the meta and input files are those of index_reader.h, and every
// file is JSON by the rules of json_reader.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/diagnostics.h"
#include "format/index_format.h"
#include "order/blend_counts.h"

namespace blendindex {

// A description holds the sizes and the counts, at most as long as an input file each, and a
// weight or epoch count per dataset, which the shortest round-trip digits keep to 24 bytes.
inline constexpr std::size_t blend_file_limit = 3 * (std::size_t{256} << 20);

// A descriptor opened for reading, closed with the object.
class read_only_file final {
  public:
    read_only_file() = default;
    explicit read_only_file(int fd) : fd_(fd) {}
    ~read_only_file();
    read_only_file(read_only_file&& other) noexcept : fd_(other.release()) {}
    read_only_file& operator=(read_only_file&& other) noexcept;
    read_only_file(const read_only_file&) = delete;
    read_only_file& operator=(const read_only_file&) = delete;

    int fd() const { return fd_; }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_ = -1;
};

// What the files of an index say, and the index file itself, open.
struct opened_index final {
    output_paths paths;
    std::uint64_t total_count = 0;
    std::vector<std::uint64_t> counts;  // PREFIX.input.json
    blend_spec::kind blend = blend_spec::kind::plain;
    std::vector<std::uint64_t> sizes;  // the description's sizes, or the counts of a plain index
    std::vector<double> weights;       // weighted only
    std::uint64_t samples = 0;         // weighted only
    std::vector<double> epochs;        // epochs only
    read_only_file index_file;         // PREFIX.bin, of exactly 16 bytes per record
};

// The bytes of the meta file, the input file and the blend description (empty without one) that
// open_index read, for a caller that compares them with what a build would write.
struct index_texts final {
    std::string meta;
    std::string input;
    std::string blend;
};

// Opens PREFIX.meta.json, PREFIX.input.json, PREFIX.blend.json when the name exists and PREFIX.bin
// (in that order, each as a regular file without blocking), reads the JSON files through the
// descriptors it opened, checks every file's rules and the files against each other, and then that
// each name still names the file it opened. after_opening, when set, runs between the opens and
// that last check; tests replace a file there as a racing build would. texts, when not null,
// receives the bytes of the JSON files.
//
// The failure has no step message: its cause starts with the file's name. Its kind is io_error for
// a file that cannot be opened or read and for a name that changed, bad_index for a file that
// breaks a rule, invalid_argument for a prefix with a zero byte.
std::optional<failure> open_index(std::string_view prefix, opened_index& index,
                                  const std::function<void()>& after_opening = {},
                                  index_texts* texts = nullptr);

// Reads the whole of the regular file at path, opened without blocking, of at most limit bytes:
// how each JSON file of an index is read. The failure's cause starts with path.
std::optional<failure> read_index_file(const std::string& path, std::size_t limit,
                                       std::string& text);

// The blend description at path (text), checked against the counts of the input file at
// input_path: the counts must be the same, and be what the sizes and the weights and samples or
// the epochs give. The fault's text starts with path.
std::optional<failure> check_blend_text(const std::string& path, std::string_view text,
                                        const std::string& input_path,
                                        const std::vector<std::uint64_t>& counts,
                                        opened_index& index);

// A JSON array of unsigned integers, by the rules of an input file. The failure is
// invalid_argument, without a step message, its cause what is wrong as
// "line 2: '"4"' is not a size (0 to 18446744073709551615)", as the tool's sizes files have always
// said it.
std::optional<failure> parse_size_array(std::string_view text, std::vector<std::uint64_t>& sizes);

}  // namespace blendindex
