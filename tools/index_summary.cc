#include "index_summary.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "record_bytes.h"
#include "record_file.h"

namespace blendindex::tool {
namespace {

__extension__ using wide_uint = unsigned __int128;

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

index_view view_of(const blendindex_index* index, const std::string& prefix) {
    index_view view;
    view.bin_path = prefix + ".bin";
    view.counts = std::span<const std::uint64_t>(blendindex_index_counts(index),
                                                 blendindex_index_dataset_count(index));
    view.total = blendindex_index_total(index);
    view.fd = blendindex_index_fd(index);
    return view;
}

std::string fixed2(double value) {
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    return std::string(buffer, result.ptr);
}

std::optional<std::string> summarize_index(const index_view& index,
                                           std::vector<dataset_summary>& datasets,
                                           pass_progress& progress) {
    const std::string& path = index.bin_path;
    const std::uint64_t total = index.total;
    datasets.assign(index.counts.size(), dataset_summary{});
    for (std::size_t d = 0; d < datasets.size(); ++d) datasets[d].size = index.counts[d];
    // A dataset falls behind its ideal share only while it waits, so its worst lag is always met
    // just before one of its own records: at position p, p * size / total - records so far. Kept
    // scaled by total, as exact integers.
    std::vector<wide_uint> max_scaled_lag(datasets.size(), 0);

    record_file_reader reader(index.fd, path);
    std::uint64_t d = 0;
    std::uint64_t sample = 0;
    // Bounded by the total, not by the end of the file, so that a file that grows while it is
    // read cannot keep the pass going. The display is told once per block of records.
    for (std::uint64_t position = 0; position < total && reader.next(d, sample); ++position) {
        if (position % progress_block_records == 0) progress.update(position);
        if (d >= datasets.size()) {
            return record_fault(path, position,
                                "a dataset index below " + std::to_string(datasets.size()),
                                std::to_string(d));
        }
        dataset_summary& dataset = datasets[d];
        // Each dataset's samples appear in their own order, 0 first, each once: the running count
        // is the only sample index that a record can hold. This is cheaper than the full order
        // that `verify` checks, and still catches records swapped across datasets, repeated or
        // beyond the dataset's size.
        if (dataset.records == dataset.size) {
            return record_fault(path, position,
                                "no more records of dataset " + std::to_string(d) + " (size " +
                                    std::to_string(dataset.size) + ")",
                                record_text(d, sample));
        }
        if (sample != dataset.records) {
            return record_fault(path, position,
                                "sample index " + std::to_string(dataset.records) + " of dataset " +
                                    std::to_string(d),
                                std::to_string(sample));
        }
        const wide_uint ideal = static_cast<wide_uint>(position) * dataset.size;
        const wide_uint taken = static_cast<wide_uint>(dataset.records) * total;
        if (ideal > taken) max_scaled_lag[d] = std::max(max_scaled_lag[d], ideal - taken);
        if (!dataset.first) dataset.first = position;
        dataset.last = position;
        ++dataset.records;
    }
    progress.finish();
    if (auto fault = reader.read_fault()) return fault;
    if (reader.records_read() != total) {
        return changed_file_fault(path, total, reader.records_read());
    }
    for (std::size_t d = 0; d < datasets.size(); ++d) {
        if (total > 0) {
            datasets[d].max_lag =
                static_cast<double>(max_scaled_lag[d]) / static_cast<double>(total);
        }
    }
    return std::nullopt;
}

std::string format_summary(const index_view& index, const std::vector<dataset_summary>& datasets) {
    std::string sizes = "[";
    for (std::size_t d = 0; d < index.counts.size(); ++d) {
        sizes += (d ? "," : "") + std::to_string(index.counts[d]);
    }
    sizes += "]";
    std::string text = "sizes: " + sizes + "\n";
    text += "total: " + std::to_string(index.total) + " records in " +
            std::to_string(datasets.size()) + " datasets\n";

    std::vector<std::vector<std::string>> rows = {
        {"dataset", "size", "share", "first", "last", "max lag"}};
    for (std::size_t d = 0; d < datasets.size(); ++d) {
        const dataset_summary& dataset = datasets[d];
        const std::string share = index.total == 0
                                      ? "-"
                                      : fixed2(100.0 * static_cast<double>(dataset.size) /
                                               static_cast<double>(index.total)) +
                                            "%";
        rows.push_back({std::to_string(d), std::to_string(dataset.size), share,
                        optional_position(dataset.first), optional_position(dataset.last),
                        fixed2(dataset.max_lag)});
    }
    return text + format_table(rows);
}

namespace {

// Calls row(position, record) for the first head records, read in file order in blocks, then for
// the record at each of positions.
template <typename Row>
std::optional<std::string> visit_records(const index_view& index, std::uint64_t head,
                                         const std::vector<std::uint64_t>& positions, Row row) {
    record_file_reader reader(index.fd, index.bin_path);
    std::uint64_t dataset = 0;
    std::uint64_t sample = 0;
    for (std::uint64_t position = 0; position < head; ++position) {
        if (!reader.next(dataset, sample)) {
            if (auto fault = reader.read_fault()) return fault;
            return index.bin_path + ": record " + std::to_string(position) +
                   ": cannot read: the file ends before it";
        }
        row(position, dataset, sample);
    }
    for (const std::uint64_t position : positions) {
        if (!reader.read_at(position, dataset, sample)) {
            return index.bin_path + ": record " + std::to_string(position) +
                   ": cannot read: " + reader.error().value_or("the file ends before it");
        }
        row(position, dataset, sample);
    }
    return std::nullopt;
}

std::size_t decimal_width(std::uint64_t value) {
    std::size_t width = 1;
    for (; value >= 10; value /= 10) ++width;
    return width;
}

// Appends value right-aligned in width characters.
char* put_cell(char* at, std::uint64_t value, std::size_t width) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    const auto length = static_cast<std::size_t>(end - digits);
    at = std::fill_n(at, width - length, ' ');
    return std::copy(digits, end, at);
}

}  // namespace

std::optional<std::string> print_records(const index_view& index, std::uint64_t head,
                                         const std::vector<std::uint64_t>& positions,
                                         std::FILE* out) {
    // Two passes, one for the widths of the columns and one to print, so that memory stays the
    // same however many records are printed; the second pass reads from the page cache. Each row
    // is formatted by hand, since printf's parsing of its format takes most of the time of a long
    // head.
    static constexpr std::string_view titles[] = {"position", "dataset", "sample"};
    std::uint64_t largest[3] = {0, 0, 0};
    if (auto fault =
            visit_records(index, head, positions,
                          [&](std::uint64_t position, std::uint64_t dataset, std::uint64_t sample) {
                              largest[0] = std::max(largest[0], position);
                              largest[1] = std::max(largest[1], dataset);
                              largest[2] = std::max(largest[2], sample);
                          })) {
        return fault;
    }
    std::size_t widths[3];
    std::string title_row;
    for (std::size_t c = 0; c < 3; ++c) {
        widths[c] = std::max(titles[c].size(), decimal_width(largest[c]));
        if (c > 0) title_row += "  ";
        title_row.append(widths[c] - titles[c].size(), ' ');
        title_row += titles[c];
    }
    title_row += '\n';
    std::fwrite(title_row.data(), 1, title_row.size(), out);
    // Rows are gathered into a block and written a block at a time; a write per row would take
    // the stream's lock once per row.
    const std::size_t row_size = widths[0] + widths[1] + widths[2] + 5;
    std::string block(std::max<std::size_t>(65536, row_size), ' ');
    std::size_t filled = 0;
    std::optional<std::string> fault =
        visit_records(index, head, positions,
                      [&](std::uint64_t position, std::uint64_t dataset, std::uint64_t sample) {
                          if (block.size() - filled < row_size) {
                              std::fwrite(block.data(), 1, filled, out);
                              filled = 0;
                          }
                          char* at = put_cell(block.data() + filled, position, widths[0]);
                          at = put_cell(std::fill_n(at, 2, ' '), dataset, widths[1]);
                          at = put_cell(std::fill_n(at, 2, ' '), sample, widths[2]);
                          *at = '\n';
                          filled += row_size;
                      });
    std::fwrite(block.data(), 1, filled, out);
    return fault;
}

}  // namespace blendindex::tool
