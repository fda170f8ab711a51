#include "index_verifier.h"

#include <sys/stat.h>

#include <cerrno>
#include <new>

#include "base/regular_file.h"
#include "order/blend_counts.h"
#include "index/blend_description.h"
#include "order/selection.h"

namespace blendindex::tool {
namespace {

// A description holds the sizes and the counts, at most as long as an input file each, and a
// weight or epoch count per dataset, which the shortest round-trip digits keep to 24 bytes.
constexpr std::size_t blend_file_limit = 3 * input_file_limit;

}  // namespace

std::optional<index_fault> check_blend_description(const index_header& header) {
    const std::string& path = header.paths.blend;
    // Only a name that is not there at all means a plain index; a dangling link or a FIFO at the
    // name is read below and refused.
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0 && errno == ENOENT) return std::nullopt;
    std::string text;
    if (auto error = read_regular_file(path, blend_file_limit, text)) {
        return index_fault{path, "cannot read: " + *error};
    }
    blend_description description;
    if (auto error = read_blend_description(text, description)) return index_fault{path, *error};

    const std::vector<std::uint64_t>& input = header.dataset_sizes;
    const std::vector<std::uint64_t>& counts = description.counts;
    if (counts.size() != input.size()) {
        return index_fault{path, "holds " + std::to_string(counts.size()) + " counts for the " +
                                     std::to_string(input.size()) + " sizes of " +
                                     header.paths.input};
    }
    for (std::size_t d = 0; d < counts.size(); ++d) {
        if (counts[d] != input[d]) {
            return index_fault{path, "the count of dataset " + std::to_string(d) + " is " +
                                         std::to_string(counts[d]) + ", " + header.paths.input +
                                         " has " + std::to_string(input[d])};
        }
    }
    if (description.sizes.size() != counts.size()) {
        return index_fault{path, "holds " + std::to_string(description.sizes.size()) +
                                     " sizes for " + std::to_string(counts.size()) + " counts"};
    }
    if (description.of == blend_spec::kind::weighted) {
        for (std::size_t d = 0; d < counts.size() && d < description.weights.size(); ++d) {
            if (description.weights[d] == 0 && counts[d] != 0) {
                return index_fault{path, "dataset " + std::to_string(d) + " has weight 0 but " +
                                             std::to_string(counts[d]) + " records"};
            }
        }
    }
    std::vector<std::uint64_t> recomputed;
    std::string unused;
    const char* made_of =
        description.of == blend_spec::kind::weighted ? "the weights" : "the epochs";
    if (auto error = plan_blend(description.sizes, description.as_blend(), recomputed, unused)) {
        return index_fault{path, std::string(made_of) + " make no blend: " + error->cause};
    }
    for (std::size_t d = 0; d < counts.size(); ++d) {
        if (recomputed[d] != counts[d]) {
            return index_fault{path, std::string(made_of) + " give dataset " + std::to_string(d) +
                                         " " + std::to_string(recomputed[d]) +
                                         " records, the counts say " + std::to_string(counts[d])};
        }
    }
    return std::nullopt;
}

std::optional<index_fault> check_records(const index_header& header, percent_progress& progress) {
    const std::string& path = header.paths.index;
    record_reader reader;
    if (auto fault = reader.open(path)) return fault;

    // The selection is what the build ran, so its records are the ones the file must hold; it
    // keeps O(dataset count) state and draws about as fast as the build did without its writes.
    std::optional<proportional_selection> selection;
    try {
        selection.emplace(header.dataset_sizes);
    } catch (const std::bad_alloc&) {
        return index_fault{path, "not enough memory for the selection of " +
                                     std::to_string(header.dataset_sizes.size()) + " datasets"};
    }
    const std::uint64_t total = header.total_count;
    std::optional<index_fault> fault = selection->visit([&](auto& strategy) {
        BlendedIndexEntry found{};
        for (std::uint64_t position = 0; position < total; ++position) {
            progress.update(position);
            if (!reader.next(found)) break;
            const BlendedIndexEntry expected = strategy.draw();
            if (found != expected) [[unlikely]] {
                return std::optional<index_fault>(
                    record_fault(path, position, to_string(expected), to_string(found)));
            }
        }
        return std::optional<index_fault>();
    });
    if (fault) return fault;
    progress.finish();
    if (auto read_fault = reader.read_fault()) return read_fault;
    if (reader.records_read() != total) {
        return index_fault{path, "expected " + std::to_string(total) + " records, found " +
                                     std::to_string(reader.records_read()) +
                                     " (the file changed while it was read)"};
    }
    return std::nullopt;
}

std::optional<index_fault> verify_index(const std::string& prefix, const verify_options& options) {
    index_header header;
    if (auto fault = load_index_header(prefix, header)) return fault;
    if (auto fault = check_blend_description(header)) return fault;
    percent_progress progress("checking", header.total_count, options.progress_sink,
                              options.progress_threshold);
    return check_records(header, progress);
}

}  // namespace blendindex::tool
