#include "commands.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/regular_file.h"
#include "blend_counts.h"
#include "blend_description.h"
#include "blendindex_version.h"
#include "file_text.h"
#include "index_summary.h"
#include "index_verifier.h"
#include "lib/entry_point.h"
#include "lib/output_files.h"
#include "sizes_file.h"

namespace blendindex::tool {
namespace {

int report_fault(const index_fault& fault, const tool_streams& streams) {
    std::fprintf(streams.err, "blendindex: %s\n", fault.describe().c_str());
    return exit_fault;
}

int report_usage_error(const std::string& message, const tool_streams& streams) {
    std::fprintf(streams.err, "blendindex: %s\n%.*s\n", message.c_str(),
                 static_cast<int>(usage_hint.size()), usage_hint.data());
    return exit_usage;
}

// The counts the index is built over: the sizes themselves, or those of a weighted or upsampled
// blend, with the description that goes beside the index (empty for a plain build).
std::optional<std::string> blend_counts(const build_command& build,
                                        const std::vector<std::uint64_t>& sizes,
                                        std::vector<std::uint64_t>& counts,
                                        std::string& description) {
    description.clear();
    if (build.weights) {
        if (auto error = weighted_counts(sizes, *build.weights, *build.samples, counts)) {
            return error;
        }
        description = weighted_blend_json(sizes, *build.weights, *build.samples, counts);
    } else if (build.epochs) {
        if (auto error = epoch_counts(sizes, *build.epochs, counts)) return error;
        description = upsampled_blend_json(sizes, *build.epochs, counts);
    } else {
        counts = sizes;
    }
    if (!checked_total_count(counts)) {
        return std::string(build.weights || build.epochs ? "the counts" : "the sizes") +
               " add up to more than 18446744073709551615 samples";
    }
    return std::nullopt;
}

}  // namespace

int run_build(const build_command& build, const tool_streams& streams) {
    // Everything that can be wrong with the arguments is found before any file is touched.
    std::vector<std::uint64_t> sizes = build.sizes;
    if (build.sizes_file) {
        if (auto error = read_sizes_file(*build.sizes_file, sizes, streams.in)) {
            return report_usage_error(*error, streams);
        }
        if (sizes.empty()) {
            return report_usage_error(
                (*build.sizes_file == "-" ? std::string("standard input") : *build.sizes_file) +
                    ": no sizes; build needs at least one size",
                streams);
        }
    }
    std::vector<std::uint64_t> counts;
    std::string description;
    if (auto error = blend_counts(build, sizes, counts, description)) {
        return report_usage_error(*error, streams);
    }

    // A description left by an earlier build would speak for an index it no longer belongs to.
    const std::string description_path = build.prefix + std::string(blend_suffix);
    if (io_status status = remove_if_present(description_path, real_file_ops()); !status.ok()) {
        std::fprintf(streams.err, "blendindex: %s: cannot remove it: %s\n",
                     description_path.c_str(), status.description().c_str());
        return exit_fault;
    }
    run_sample(counts.data(), counts.size(), build.prefix.data(), build.prefix.size());
    // The library's one sign of success is the meta file, which it writes last.
    struct stat meta;
    if (::stat((build.prefix + std::string(meta_suffix)).c_str(), &meta) != 0) {
        std::fprintf(streams.err, "blendindex: %s.meta.json: the build did not complete\n",
                     build.prefix.c_str());
        return exit_fault;
    }
    if (!description.empty()) {
        if (auto error = replace_text_file(description_path, description)) {
            std::fprintf(streams.err, "blendindex: %s: cannot write it: %s\n",
                         description_path.c_str(), error->c_str());
            return exit_fault;
        }
    }
    return exit_ok;
}

int run_verify(const verify_command& verify, const tool_streams& streams) {
    verify_options options;
    options.progress_sink = streams.err;
    if (auto fault = verify_index(verify.prefix, options)) return report_fault(*fault, streams);
    std::fprintf(streams.out, "%s: ok\n", verify.prefix.c_str());
    return exit_ok;
}

int run_show(const show_command& show, const tool_streams& streams) {
    index_header header;
    if (auto fault = load_index_header(show.prefix, header)) return report_fault(*fault, streams);
    for (const std::uint64_t position : show.at) {
        if (position >= header.total_count) {
            return report_usage_error("--at " + std::to_string(position) + ": the index has " +
                                          std::to_string(header.total_count) + " records",
                                      streams);
        }
    }
    // A weighted or upsampled index keeps its counts in the input file, which is all that the
    // summary reads; the description beside it says what they were made from.
    std::string description;
    if (!read_regular_file(show.prefix + std::string(blend_suffix), input_file_limit,
                           description)) {
        std::fprintf(streams.out, "blend: %s\n", description.c_str());
    }
    std::vector<dataset_summary> datasets;
    {
        percent_progress progress("reading", header.total_count, streams.err);
        if (auto fault = summarize_index(header, datasets, progress)) {
            return report_fault(*fault, streams);
        }
    }
    std::fputs(format_summary(header, datasets).c_str(), streams.out);

    const std::uint64_t head = std::min(show.head.value_or(0), header.total_count);
    if (head > 0 || !show.at.empty()) {
        std::fputs("\n", streams.out);
        if (auto fault = print_records(header, head, show.at, streams.out)) {
            return report_fault(*fault, streams);
        }
    }
    return exit_ok;
}

int run_tool(std::span<const std::string_view> args, const tool_streams& streams) {
    auto parsed = parse_command_line(args);
    if (const usage_error* error = std::get_if<usage_error>(&parsed)) {
        return report_usage_error(error->message, streams);
    }
    return std::visit(
        [&](const auto& command) -> int {
            using type = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<type, help_command>) {
                std::fputs(command.text.c_str(), streams.out);
                return exit_ok;
            } else if constexpr (std::is_same_v<type, version_command>) {
                std::fputs("blendindex " BLENDINDEX_VERSION_STRING "\n", streams.out);
                return exit_ok;
            } else if constexpr (std::is_same_v<type, build_command>) {
                return run_build(command, streams);
            } else if constexpr (std::is_same_v<type, verify_command>) {
                return run_verify(command, streams);
            } else {
                return run_show(command, streams);
            }
        },
        std::get<command>(parsed));
}

}  // namespace blendindex::tool
