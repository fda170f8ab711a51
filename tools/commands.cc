#include "commands.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <tuple>

#include "base/regular_file.h"
#include "base/wide_uint.h"
#include "blendindex_version.h"
#include "cancel_signals.h"
#include "file_text.h"
#include "index_reuse.h"
#include "index_summary.h"
#include "index_verifier.h"
#include "index/blend_description.h"
#include "order/blend_counts.h"
#include "api/entry_point.h"
#include "log_progress.h"
#include "record_stream.h"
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

// The blend that a command's weights, samples and epochs make of the sizes: its counts, the
// description a build writes, and the total. blend points into the arguments.
struct blend_plan final {
    blend_spec blend;
    std::vector<std::uint64_t> counts;
    std::string description;
    std::uint64_t total = 0;
};

// Plans the blend as the library will, so that weights, epochs and totals that make no index are
// usage errors reported before any file is touched or any record written, with the tool's own
// words where an option is to blame.
template <typename Arguments>
std::optional<std::string> plan_counts(const Arguments& arguments,
                                       const std::vector<std::uint64_t>& sizes, blend_plan& plan) {
    if (arguments.weights) {
        if (auto error =
                check_lengths(sizes.size(), arguments.weights->size(), "--weights", "weights")) {
            return error;
        }
        plan.blend.of = blend_spec::kind::weighted;
        plan.blend.weights = *arguments.weights;
        plan.blend.samples = *arguments.samples;
    } else if (arguments.epochs) {
        if (auto error =
                check_lengths(sizes.size(), arguments.epochs->size(), "--epochs", "epoch counts")) {
            return error;
        }
        plan.blend.of = blend_spec::kind::epochs;
        plan.blend.epochs = *arguments.epochs;
    }
    if (auto error = plan_blend(sizes, plan.blend, plan.counts, plan.description)) {
        return error->cause;
    }
    const std::optional<std::uint64_t> total = checked_total_count(plan.counts);
    if (!total) {
        return std::string(arguments.weights || arguments.epochs ? "the counts" : "the sizes") +
               " add up to more than 18446744073709551615 samples";
    }
    plan.total = *total;
    return std::nullopt;
}

// The sizes of a command: its own words, or the sizes file. An error is a usage error.
template <typename Arguments>
std::optional<std::string> gather_sizes(const Arguments& arguments, std::string_view command,
                                        const tool_streams& streams,
                                        std::vector<std::uint64_t>& sizes) {
    sizes = arguments.sizes;
    if (!arguments.sizes_file) return std::nullopt;
    if (auto error = read_sizes_file(*arguments.sizes_file, sizes, streams.in)) return error;
    if (!sizes.empty()) return std::nullopt;
    return (*arguments.sizes_file == "-" ? std::string("standard input") : *arguments.sizes_file) +
           ": no sizes; " + std::string(command) + " needs at least one size";
}

// A build whose arguments hold: the library's options for its blend, and the counts and blend
// description it will write, which --reuse compares with what is there.
struct build_plan final {
    blendindex_build_options options;
    blend_plan planned;
};

std::optional<std::string> plan_build(const build_command& build,
                                      const std::vector<std::uint64_t>& sizes, build_plan& plan) {
    blendindex_build_options_init(&plan.options);
    if (auto error = plan_counts(build, sizes, plan.planned)) return error;
    if (plan.planned.total > max_total_count) {
        return std::to_string(plan.planned.total) +
               " samples need more than 18446744073709551615 bytes of index";
    }
    const blend_spec& blend = plan.planned.blend;
    if (blend.of == blend_spec::kind::weighted) {
        plan.options.blend = BLENDINDEX_BLEND_WEIGHTED;
        plan.options.weights = blend.weights.data();
        plan.options.samples = blend.samples;
    } else if (blend.of == blend_spec::kind::epochs) {
        plan.options.blend = BLENDINDEX_BLEND_EPOCHS;
        plan.options.epochs = blend.epochs.data();
    }
    // The drawing and the writing overlap on two cores; the files are the same either way.
    plan.options.writer_thread = build.writer_thread ? 1 : 0;
    return std::nullopt;
}

// The library's options for the order of a command's blend and seed.
blendindex_order_options order_options(const order_arguments& order, const blend_plan& plan) {
    blendindex_order_options options;
    blendindex_order_options_init(&options);
    if (plan.blend.of == blend_spec::kind::weighted) {
        options.blend = BLENDINDEX_BLEND_WEIGHTED;
        options.weights = plan.blend.weights.data();
        options.samples = plan.blend.samples;
    } else if (plan.blend.of == blend_spec::kind::epochs) {
        options.blend = BLENDINDEX_BLEND_EPOCHS;
        options.epochs = plan.blend.epochs.data();
    }
    if (order.seed) {
        options.seeded = 1;
        options.seed = *order.seed;
    }
    return options;
}

// Records [floor(rank * total / ranks), floor((rank + 1) * total / ranks)): products of two 64-bit
// numbers, taken in 128 bits so that no total is too large to shard exactly.
std::pair<std::uint64_t, std::uint64_t> shard_bounds(const shard& of, std::uint64_t total) {
    const auto bound = [&](std::uint64_t rank) {
        return static_cast<std::uint64_t>(static_cast<wide_uint>(rank) * total / of.ranks);
    };
    return {bound(of.rank), bound(of.rank + 1)};
}

progress_choice resolve(progress_choice choice) {
    if (choice != progress_choice::auto_choice) return choice;
    // The bar is drawn on the descriptor itself, so that is what must be a terminal.
    return ::isatty(STDERR_FILENO) ? progress_choice::bar : progress_choice::log;
}

// The size of the diagnostic's buffer: the library's messages name a step and the system's error,
// never a path, and a longer one is cut safely.
constexpr std::size_t message_capacity = 4096;

}  // namespace

int run_build(const build_command& build, const tool_streams& streams) {
    // Everything that can be wrong with the arguments is found before any file is touched.
    std::vector<std::uint64_t> sizes;
    if (auto error = gather_sizes(build, "build", streams, sizes)) {
        return report_usage_error(*error, streams);
    }
    build_plan plan;
    if (auto error = plan_build(build, sizes, plan)) return report_usage_error(*error, streams);
    const progress_choice progress = resolve(build.progress);
    const bool quiet = progress == progress_choice::none;

    // From here on Ctrl-C and SIGTERM stop the build through the library's own error path, and
    // the lock's wait as well.
    const cancel_on_signals signals;
    plan.options.cancel = signals.flag();
    const auto stopped = [&] { return exit_status_for_signal(signals.received()); };
    const auto keep = [&] {
        if (!quiet) {
            std::fprintf(streams.err, "blendindex: %s: kept the complete index of the same sizes\n",
                         build.prefix.c_str());
        }
        return exit_ok;
    };

    prefix_lock lock;
    if (build.reuse) {
        // Most reuses find the index without waiting for anyone; the check is repeated under the
        // lock, where it counts, since the builder that held it may have just made the index.
        if (is_complete_index(build.prefix, plan.planned.counts, plan.planned.description))
            return keep();
        std::string error;
        switch (lock.acquire(build.prefix, signals.flag(), error)) {
            case prefix_lock::outcome::locked:
                break;
            case prefix_lock::outcome::interrupted:
                return stopped();
            case prefix_lock::outcome::failed:
                std::fprintf(streams.err, "blendindex: %s\n", error.c_str());
                return exit_fault;
        }
        if (is_complete_index(build.prefix, plan.planned.counts, plan.planned.description))
            return keep();
    }
    if (signals.received() != 0) return stopped();

    std::optional<log_progress> log;
    if (progress == progress_choice::log) {
        log.emplace(streams.err);
        plan.options.progress = BLENDINDEX_PROGRESS_CALLBACK;
        plan.options.progress_callback = log_progress::callback;
        plan.options.progress_context = &*log;
    } else if (quiet) {
        plan.options.progress = BLENDINDEX_PROGRESS_NONE;
    }
    char message[message_capacity];
    const int status =
        blendindex::run_build(sizes.data(), sizes.size(), build.prefix.data(), build.prefix.size(),
                              &plan.options, message, sizeof message, nullptr);
    if (status == BLENDINDEX_OK) {
        if (log) log->finish(plan.planned.total);
        return exit_ok;
    }
    // The bar's mode has printed the diagnostic already; the others leave it to the caller.
    if (progress != progress_choice::bar) std::fprintf(streams.err, "blendindex: %s\n", message);
    if (status == BLENDINDEX_CANCELLED && signals.received() != 0) return stopped();
    return status == BLENDINDEX_INVALID_ARGUMENT ? exit_usage : exit_fault;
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

int run_records(const records_command& records, const tool_streams& streams) {
    std::vector<std::uint64_t> sizes;
    if (auto error = gather_sizes(records.order, "records", streams, sizes)) {
        return report_usage_error(*error, streams);
    }
    blend_plan plan;
    if (auto error = plan_counts(records.order, sizes, plan)) {
        return report_usage_error(*error, streams);
    }
    std::uint64_t start = records.start.value_or(0);
    std::uint64_t stop = records.stop.value_or(plan.total);
    if (records.rank) std::tie(start, stop) = shard_bounds(*records.rank, plan.total);
    if (stop > plan.total) {
        return report_usage_error("--stop " + std::to_string(stop) + " is beyond the " +
                                      std::to_string(plan.total) + " records",
                                  streams);
    }
    if (start > stop) {
        return report_usage_error(
            "--start " + std::to_string(start) + " is beyond the stop " + std::to_string(stop),
            streams);
    }

    const blendindex_order_options options = order_options(records.order, plan);
    record_cursor* opened = nullptr;
    char message[message_capacity];
    const int status =
        blendindex::run_cursor_open(sizes.data(), sizes.size(), start, stop, &options, &opened,
                                    message, sizeof message, nullptr);
    const std::unique_ptr<record_cursor> cursor(opened);
    if (status != BLENDINDEX_OK) {
        // The arguments were checked above; what is left is the library's refusal or a lack of
        // memory.
        if (status == BLENDINDEX_INVALID_ARGUMENT) return report_usage_error(message, streams);
        std::fprintf(streams.err, "blendindex: %s\n", message);
        return exit_fault;
    }
    // The records bypass the stream's buffer, so what it holds goes first.
    std::fflush(streams.out);
    const stream_outcome outcome = stream_records(*cursor, records.text, ::fileno(streams.out));
    switch (outcome.how) {
        case stream_outcome::end::written:
            return exit_ok;
        case stream_outcome::end::reader_gone:
            // A reader that takes what it needs and leaves, as `| head` does, is the usual end of
            // a pipeline, not a fault of the records.
            return exit_ok;
        case stream_outcome::end::failed:
            break;
    }
    std::fprintf(streams.err, "blendindex: cannot write the records to standard output: %s\n",
                 outcome.error.c_str());
    return exit_fault;
}

int run_counts_at(const counts_at_command& counts_at, const tool_streams& streams) {
    std::vector<std::uint64_t> sizes;
    if (auto error = gather_sizes(counts_at.order, "counts-at", streams, sizes)) {
        return report_usage_error(*error, streams);
    }
    blend_plan plan;
    if (auto error = plan_counts(counts_at.order, sizes, plan)) {
        return report_usage_error(*error, streams);
    }
    if (counts_at.position > plan.total) {
        return report_usage_error("position " + std::to_string(counts_at.position) +
                                      " is beyond the " + std::to_string(plan.total) + " records",
                                  streams);
    }
    const blendindex_order_options options = order_options(counts_at.order, plan);
    std::vector<std::uint64_t> counts(sizes.size());
    char message[message_capacity];
    const int status =
        blendindex::run_counts_at(sizes.data(), sizes.size(), counts_at.position, &options,
                                  counts.data(), message, sizeof message, nullptr);
    if (status != BLENDINDEX_OK) {
        if (status == BLENDINDEX_INVALID_ARGUMENT) return report_usage_error(message, streams);
        std::fprintf(streams.err, "blendindex: %s\n", message);
        return exit_fault;
    }
    std::string text;
    for (const std::uint64_t count : counts) text += std::to_string(count) + "\n";
    std::fputs(text.c_str(), streams.out);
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
            } else if constexpr (std::is_same_v<type, show_command>) {
                return run_show(command, streams);
            } else if constexpr (std::is_same_v<type, records_command>) {
                return run_records(command, streams);
            } else {
                return run_counts_at(command, streams);
            }
        },
        std::get<command>(parsed));
}

}  // namespace blendindex::tool
