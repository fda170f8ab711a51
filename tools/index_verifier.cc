#include "index_verifier.h"

#include <new>

#include "lib/selection.h"

namespace blendindex::tool {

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
    percent_progress progress("checking", header.total_count, options.progress_sink,
                              options.progress_threshold);
    return check_records(header, progress);
}

}  // namespace blendindex::tool
