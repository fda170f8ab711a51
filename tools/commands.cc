#include "commands.h"

#include <algorithm>

#include "base/regular_file.h"
#include "blendindex_version.h"
#include "file_text.h"
#include "index_summary.h"
#include "index_verifier.h"
#include "lib/entry_point.h"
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

// Weights or epochs, one per dataset, as the library takes them.
std::optional<std::string> check_lengths(std::size_t dataset_count, std::size_t given,
                                         const char* option, const char* noun) {
    if (given == dataset_count) return std::nullopt;
    return std::string(option) + " gives " + std::to_string(given) + " " + noun + " for " +
           std::to_string(dataset_count) + " datasets";
}

// The options of a build: its blend, and the progress line on standard error.
std::optional<std::string> build_options(const build_command& build,
                                         const std::vector<std::uint64_t>& sizes,
                                         blendindex_build_options& options) {
    blendindex_build_options_init(&options);
    if (build.weights) {
        if (auto error = check_lengths(sizes.size(), build.weights->size(), "--weights", "weights")) {
            return error;
        }
        options.blend = BLENDINDEX_BLEND_WEIGHTED;
        options.weights = build.weights->data();
        options.samples = *build.samples;
    } else if (build.epochs) {
        if (auto error =
                check_lengths(sizes.size(), build.epochs->size(), "--epochs", "epoch counts")) {
            return error;
        }
        options.blend = BLENDINDEX_BLEND_EPOCHS;
        options.epochs = build.epochs->data();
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
    blendindex_build_options options;
    if (auto error = build_options(build, sizes, options)) {
        return report_usage_error(*error, streams);
    }
    // The library prints its own diagnostic on standard error with the progress line.
    const int status = blendindex::run_build(sizes.data(), sizes.size(), build.prefix.data(),
                                 build.prefix.size(), &options, nullptr, 0, nullptr);
    if (status == BLENDINDEX_INVALID_ARGUMENT) return exit_usage;
    return status == BLENDINDEX_OK ? exit_ok : exit_fault;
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
