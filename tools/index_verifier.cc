#include "index_verifier.h"

#include <stdlib.h>  // mkdtemp
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/io_status.h"
#include "lib/entry_point.h"

namespace blendindex::tool {
namespace {

// A directory of its own for the rebuild, removed with its content when the check ends.
class scratch_dir final {
  public:
    scratch_dir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base && *base ? base : "/tmp") + "/blendindex-verify-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        } else {
            error_ = os_error_text(errno) + " (creating " + pattern + ")";
        }
    }
    ~scratch_dir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    const std::string& path() const { return path_; }
    const std::optional<std::string>& error() const { return error_; }

  private:
    std::string path_;
    std::optional<std::string> error_;
};

std::optional<index_fault> read_fault(const std::string& path, const record_reader& reader,
                                      std::uint64_t total_count) {
    if (auto fault = reader.read_fault()) return fault;
    if (reader.records_read() != total_count) {
        return index_fault{path, "expected " + std::to_string(total_count) + " records, found " +
                                     std::to_string(reader.records_read()) +
                                     " (the file changed while it was read)"};
    }
    return std::nullopt;
}

std::optional<index_fault> rebuild_and_compare(const index_header& header,
                                               const verify_options& options) {
    scratch_dir scratch;
    if (scratch.error())
        return index_fault{"rebuild", "cannot create a directory: " + *scratch.error()};
    const std::string prefix = scratch.path() + "/index";
    run_sample(header.dataset_sizes.data(), header.dataset_sizes.size(), prefix.data(),
               prefix.size());
    struct stat info;
    if (::stat((prefix + ".meta.json").c_str(), &info) != 0) {
        return index_fault{prefix, "the rebuild did not complete (its diagnostic is above)"};
    }
    percent_progress progress("comparing", header.total_count, options.progress_sink,
                              options.progress_threshold);
    return compare_records(prefix + ".bin", header.paths.index, header.total_count, progress);
}

}  // namespace

std::optional<index_fault> check_records(const index_header& header, percent_progress& progress) {
    const std::string& path = header.paths.index;
    const std::vector<std::uint64_t>& sizes = header.dataset_sizes;
    record_reader reader;
    if (auto fault = reader.open(path)) return fault;

    std::vector<std::uint64_t> next_sample(sizes.size(), 0);
    BlendedIndexEntry record{};
    for (std::uint64_t position = 0; reader.next(record); ++position) {
        progress.update(position);
        const std::uint64_t d = record.dataset_index;
        if (d >= sizes.size()) {
            return record_fault(path, position,
                                "a dataset index below " + std::to_string(sizes.size()),
                                std::to_string(d));
        }
        if (next_sample[d] == sizes[d]) {
            return record_fault(path, position,
                                "no further record of dataset " + std::to_string(d) + " (size " +
                                    std::to_string(sizes[d]) + ")",
                                to_string(record));
        }
        if (record.sample_index != next_sample[d]) {
            return record_fault(path, position,
                                "sample index " + std::to_string(next_sample[d]) + " of dataset " +
                                    std::to_string(d),
                                std::to_string(record.sample_index));
        }
        ++next_sample[d];
    }
    progress.finish();
    if (auto fault = read_fault(path, reader, header.total_count)) return fault;
    // With the file size checked and no dataset overdrawn, every dataset ends at its size; this
    // guards against a file that changed under the reader.
    for (std::size_t d = 0; d < sizes.size(); ++d) {
        if (next_sample[d] != sizes[d]) {
            return record_fault(
                path, header.total_count,
                std::to_string(sizes[d]) + " records of dataset " + std::to_string(d),
                std::to_string(next_sample[d]));
        }
    }
    return std::nullopt;
}

std::optional<index_fault> compare_records(const std::string& expected_path,
                                           const std::string& actual_path,
                                           std::uint64_t total_count, percent_progress& progress) {
    record_reader expected_reader;
    record_reader actual_reader;
    if (auto fault = expected_reader.open(expected_path)) return fault;
    if (auto fault = actual_reader.open(actual_path)) return fault;
    BlendedIndexEntry expected{};
    BlendedIndexEntry actual{};
    for (std::uint64_t position = 0;; ++position) {
        progress.update(position);
        const bool has_expected = expected_reader.next(expected);
        const bool has_actual = actual_reader.next(actual);
        if (!has_expected || !has_actual) break;
        if (expected != actual) {
            return record_fault(actual_path, position, to_string(expected), to_string(actual));
        }
    }
    progress.finish();
    if (auto fault = read_fault(expected_path, expected_reader, total_count)) return fault;
    return read_fault(actual_path, actual_reader, total_count);
}

std::optional<index_fault> verify_index(const std::string& prefix, const verify_options& options) {
    index_header header;
    if (auto fault = load_index_header(prefix, header)) return fault;
    {
        percent_progress progress("checking", header.total_count, options.progress_sink,
                                  options.progress_threshold);
        if (auto fault = check_records(header, progress)) return fault;
    }
    if (options.exact) return rebuild_and_compare(header, options);
    return std::nullopt;
}

}  // namespace blendindex::tool
