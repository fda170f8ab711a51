#include "index_summary.h"

#include <algorithm>
#include <charconv>

#include "base/wide_uint.h"

namespace blendindex::tool {
namespace {

// Right-aligned columns, each as wide as its widest cell.
std::string format_table(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    }
    std::string text;
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            if (c > 0) text += "  ";
            text.append(widths[c] - row[c].size(), ' ');
            text += row[c];
        }
        text += '\n';
    }
    return text;
}

std::string optional_position(const std::optional<std::uint64_t>& position) {
    return position ? std::to_string(*position) : "-";
}

}  // namespace

std::string fixed2(double value) {
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    return std::string(buffer, result.ptr);
}

std::optional<index_fault> summarize_index(const index_header& header,
                                           std::vector<dataset_summary>& datasets,
                                           percent_progress& progress) {
    const std::string& path = header.paths.index;
    const std::uint64_t total = header.total_count;
    datasets.assign(header.dataset_sizes.size(), dataset_summary{});
    for (std::size_t d = 0; d < datasets.size(); ++d) datasets[d].size = header.dataset_sizes[d];
    // A dataset falls behind its ideal share only while it waits, so its worst lag is always met
    // just before one of its own records: at position p, p * size / total - records so far. Kept
    // scaled by total, as exact integers.
    std::vector<wide_uint> max_scaled_lag(datasets.size(), 0);

    record_reader reader;
    if (auto fault = reader.open(path)) return fault;
    BlendedIndexEntry record{};
    for (std::uint64_t position = 0; reader.next(record); ++position) {
        progress.update(position);
        const std::uint64_t d = record.dataset_index;
        if (d >= datasets.size()) {
            return record_fault(path, position,
                                "a dataset index below " + std::to_string(datasets.size()),
                                std::to_string(d));
        }
        dataset_summary& dataset = datasets[d];
        const wide_uint ideal = static_cast<wide_uint>(position) * dataset.size;
        const wide_uint taken = static_cast<wide_uint>(dataset.records) * total;
        if (ideal > taken) max_scaled_lag[d] = std::max(max_scaled_lag[d], ideal - taken);
        if (!dataset.first) dataset.first = position;
        dataset.last = position;
        ++dataset.records;
    }
    progress.finish();
    if (auto fault = reader.read_fault()) return fault;
    for (std::size_t d = 0; d < datasets.size(); ++d) {
        if (total > 0) {
            datasets[d].max_lag =
                static_cast<double>(max_scaled_lag[d]) / static_cast<double>(total);
        }
    }
    return std::nullopt;
}

std::string format_summary(const index_header& header,
                           const std::vector<dataset_summary>& datasets) {
    std::string sizes = "[";
    for (std::size_t d = 0; d < header.dataset_sizes.size(); ++d) {
        sizes += (d ? "," : "") + std::to_string(header.dataset_sizes[d]);
    }
    sizes += "]";
    std::string text = "sizes: " + sizes + "\n";
    text += "total: " + std::to_string(header.total_count) + " records in " +
            std::to_string(datasets.size()) + " datasets\n";

    std::vector<std::vector<std::string>> rows = {
        {"dataset", "size", "share", "first", "last", "max lag"}};
    for (std::size_t d = 0; d < datasets.size(); ++d) {
        const dataset_summary& dataset = datasets[d];
        const std::string share = header.total_count == 0
                                      ? "-"
                                      : fixed2(100.0 * static_cast<double>(dataset.size) /
                                               static_cast<double>(header.total_count)) +
                                            "%";
        rows.push_back({std::to_string(d), std::to_string(dataset.size), share,
                        optional_position(dataset.first), optional_position(dataset.last),
                        fixed2(dataset.max_lag)});
    }
    return text + format_table(rows);
}

std::optional<index_fault> format_records(const index_header& header,
                                          const std::vector<std::uint64_t>& positions,
                                          std::string& text) {
    record_reader reader;
    if (auto fault = reader.open(header.paths.index)) return fault;
    std::vector<std::vector<std::string>> rows = {{"position", "dataset", "sample"}};
    for (const std::uint64_t position : positions) {
        BlendedIndexEntry record{};
        if (!reader.read_at(position, record)) {
            return index_fault{header.paths.index,
                               "record " + std::to_string(position) + ": cannot read: " +
                                   reader.error().value_or("the file ends before it")};
        }
        rows.push_back({std::to_string(position), std::to_string(record.dataset_index),
                        std::to_string(record.sample_index)});
    }
    text = format_table(rows);
    return std::nullopt;
}

}  // namespace blendindex::tool
