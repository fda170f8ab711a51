#include "commands.h"

#include <sys/stat.h>

#include <algorithm>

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

}  // namespace

int run_build(const build_command& build, const tool_streams& streams) {
    std::vector<std::uint64_t> sizes = build.sizes;
    if (build.sizes_file) {
        if (auto error = read_sizes_file(*build.sizes_file, sizes, streams.in)) {
            std::fprintf(streams.err, "blendindex: %s\n", error->c_str());
            return exit_usage;
        }
    }
    run_sample(sizes.data(), sizes.size(), build.prefix.data(), build.prefix.size());
    // The library's one sign of success is the meta file, which it writes last.
    struct stat meta;
    if (::stat((build.prefix + ".meta.json").c_str(), &meta) != 0) {
        std::fprintf(streams.err, "blendindex: %s.meta.json: the build did not complete\n",
                     build.prefix.c_str());
        return exit_fault;
    }
    return exit_ok;
}

int run_verify(const verify_command& verify, const tool_streams& streams) {
    verify_options options;
    options.exact = verify.exact;
    options.progress_sink = streams.err;
    if (auto fault = verify_index(verify.prefix, options)) return report_fault(*fault, streams);
    std::fprintf(streams.out, "%s: ok%s\n", verify.prefix.c_str(),
                 verify.exact ? ", identical to a rebuild" : "");
    return exit_ok;
}

int run_show(const show_command& show, const tool_streams& streams) {
    index_header header;
    if (auto fault = load_index_header(show.prefix, header)) return report_fault(*fault, streams);
    for (const std::uint64_t position : show.at) {
        if (position >= header.total_count) {
            std::fprintf(streams.err, "blendindex: --at %llu: the index has %llu records\n",
                         static_cast<unsigned long long>(position),
                         static_cast<unsigned long long>(header.total_count));
            return exit_usage;
        }
    }
    std::vector<dataset_summary> datasets;
    {
        percent_progress progress("reading", header.total_count, streams.err);
        if (auto fault = summarize_index(header, datasets, progress)) {
            return report_fault(*fault, streams);
        }
    }
    std::fputs(format_summary(header, datasets).c_str(), streams.out);

    std::vector<std::uint64_t> positions;
    for (std::uint64_t p = 0; p < std::min(show.head.value_or(0), header.total_count); ++p) {
        positions.push_back(p);
    }
    positions.insert(positions.end(), show.at.begin(), show.at.end());
    if (!positions.empty()) {
        std::string records;
        if (auto fault = format_records(header, positions, records)) {
            return report_fault(*fault, streams);
        }
        std::fputs("\n", streams.out);
        std::fputs(records.c_str(), streams.out);
    }
    return exit_ok;
}

int run_tool(std::span<const std::string_view> args, const tool_streams& streams) {
    auto parsed = parse_command_line(args);
    if (const usage_error* error = std::get_if<usage_error>(&parsed)) {
        std::fprintf(streams.err, "blendindex: %s\n%s", error->message.c_str(),
                     error->usage.c_str());
        return exit_usage;
    }
    return std::visit(
        [&](const auto& command) -> int {
            using type = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<type, help_command>) {
                std::fputs(command.text.c_str(), streams.out);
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
