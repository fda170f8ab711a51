#include "commands.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <new>
#include <optional>

#include "blendindex.h"
#include "cancel_signals.h"
#include "file_text.h"
#include "index_summary.h"
#include "index_verifier.h"
#include "library_handles.h"
#include "log_progress.h"
#include "pass_progress.h"
#include "record_bytes.h"
#include "record_stream.h"
#include "sizes_file.h"
#include "thread_count.h"
#include "threaded_records.h"

namespace blendindex::tool {
namespace {

int report_usage_error(const std::string& message, const tool_streams& streams) {
    std::fprintf(streams.err, "blendindex: %s\n%.*s\n", message.c_str(),
                 static_cast<int>(usage_hint.size()), usage_hint.data());
    return exit_usage;
}

// A failure about a file of an index, whose message starts with the file's name.
int report_fault(const std::string& message, const tool_streams& streams) {
    std::fprintf(streams.err, "blendindex: %s\n", message.c_str());
    return exit_fault;
}

// A failure about a prefix as a whole: "blendindex: out/x: Failed to ...".
void report_about(const std::string& prefix, const std::string& message,
                  const tool_streams& streams) {
    std::fprintf(streams.err, "blendindex: %s: %s\n", prefix.c_str(), message.c_str());
}

std::string signal_name(int signal_number) {
    if (signal_number == SIGINT) return "SIGINT";
    if (signal_number == SIGTERM) return "SIGTERM";
    return "signal " + std::to_string(signal_number);
}

// Weights or epochs, one per dataset, as the library takes them.
std::optional<std::string> check_lengths(std::size_t dataset_count, std::size_t given,
                                         const char* option, const char* noun) {
    if (given == dataset_count) return std::nullopt;
    return std::string(option) + " gives " + std::to_string(given) + " " + noun + " for " +
           std::to_string(dataset_count) + " datasets";
}

// The blend that a command's weights, samples and epochs make of the sizes, as the library's
// options name it, with the counts it gives and their total. The options point into arguments.
struct blend_plan final {
    int blend = BLENDINDEX_BLEND_PLAIN;
    const double* weights = nullptr;
    std::uint64_t samples = 0;
    const double* epochs = nullptr;
    std::vector<std::uint64_t> counts;
    std::uint64_t total = 0;
};

// Computes the counts as the library will, so that weights, epochs and totals that make no index
// are usage errors reported before any file is touched or any record written, with the tool's own
// words where an option is to blame and the library's where a value is.
template <typename Arguments>
std::optional<std::string> plan_counts(const Arguments& arguments,
                                       const std::vector<std::uint64_t>& sizes, blend_plan& plan) {
    library_message message;
    plan.counts.assign(sizes.size(), 0);
    if (arguments.weights) {
        if (auto error =
                check_lengths(sizes.size(), arguments.weights->size(), "--weights", "weights")) {
            return error;
        }
        plan.blend = BLENDINDEX_BLEND_WEIGHTED;
        plan.weights = arguments.weights->data();
        plan.samples = *arguments.samples;
        if (blendindex_weighted_counts(sizes.data(), sizes.size(), plan.weights, plan.samples,
                                       plan.counts.data(), message.text, library_message::capacity,
                                       nullptr) != BLENDINDEX_OK) {
            return message.str();
        }
    } else if (arguments.epochs) {
        if (auto error =
                check_lengths(sizes.size(), arguments.epochs->size(), "--epochs", "epoch counts")) {
            return error;
        }
        plan.blend = BLENDINDEX_BLEND_EPOCHS;
        plan.epochs = arguments.epochs->data();
        if (blendindex_epoch_counts(sizes.data(), sizes.size(), plan.epochs, plan.counts.data(),
                                    message.text, library_message::capacity,
                                    nullptr) != BLENDINDEX_OK) {
            return message.str();
        }
    } else {
        plan.counts = sizes;
    }
    plan.total = 0;
    for (const std::uint64_t count : plan.counts) {
        if (__builtin_add_overflow(plan.total, count, &plan.total)) {
            return std::string(arguments.weights || arguments.epochs ? "the counts" : "the sizes") +
                   " add up to more than 18446744073709551615 samples";
        }
    }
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

// The sizes and the blend of a command whose arguments hold, or the usage error.
template <typename Arguments>
std::optional<std::string> plan_order(const Arguments& arguments, std::string_view command,
                                      const tool_streams& streams,
                                      std::vector<std::uint64_t>& sizes, blend_plan& plan) {
    if (auto error = gather_sizes(arguments, command, streams, sizes)) return error;
    return plan_counts(arguments, sizes, plan);
}

// The blend's fields, which the build's and the order's options name alike.
template <typename Options>
void set_blend(const blend_plan& plan, Options& options) {
    options.blend = plan.blend;
    options.weights = plan.weights;
    options.samples = plan.samples;
    options.epochs = plan.epochs;
}

blendindex_build_options build_options(const build_command& build, const blend_plan& plan) {
    blendindex_build_options options;
    blendindex_build_options_init(&options);
    set_blend(plan, options);
    // The drawing and the writing overlap on two cores; the files are the same either way.
    options.writer_thread = build.writer_thread ? 1 : 0;
    // The library takes PREFIX.lock and keeps an index that is exactly what this build would
    // write.
    options.reuse = build.reuse ? 1 : 0;
    // Slices of the order on threads of their own; the files are the same for any count.
    options.threads = static_cast<int>(build.threads.value_or(default_threads()));
    return options;
}

// The library's options for the order of a command's blend and seed.
blendindex_order_options order_options(const order_arguments& order, const blend_plan& plan) {
    blendindex_order_options options;
    blendindex_order_options_init(&options);
    set_blend(plan, options);
    if (order.seed) {
        options.seeded = 1;
        options.seed = *order.seed;
    }
    return options;
}

progress_choice resolve(progress_choice choice) {
    if (choice != progress_choice::auto_choice) return choice;
    // The bar is drawn on the descriptor itself, so that is what must be a terminal.
    return ::isatty(STDERR_FILENO) ? progress_choice::bar : progress_choice::log;
}

// The build's progress in the chosen mode, drawn by the tool from the library's callback so that
// every line it writes, and every message after it, is the tool's own.
class build_progress final {
  public:
    build_progress(progress_choice mode, const std::string& prefix, const tool_streams& streams,
                   blendindex_build_options& options)
        : prefix_(prefix), streams_(streams) {
        options.progress_context = this;
        options.lock_wait_callback = &build_progress::lock_waiting;
        if (mode == progress_choice::none) {
            options.progress = BLENDINDEX_PROGRESS_NONE;
            return;
        }
        quiet_ = false;
        options.progress = BLENDINDEX_PROGRESS_CALLBACK;
        options.progress_callback = &build_progress::callback;
        if (mode == progress_choice::log) {
            log_.emplace(streams.err);
        } else {
            bar_.emplace(streams.err);
        }
    }
    build_progress(const build_progress&) = delete;
    build_progress& operator=(const build_progress&) = delete;

    bool quiet() const { return quiet_; }

    // A line of the tool's about the prefix, on a line of its own.
    void say(const std::string& message) {
        if (bar_) bar_->end_line();
        report_about(prefix_, message, streams_);
    }
    // The wait for another build's lock, said once whatever the mode but none.
    void waiting_for_lock() {
        if (!quiet_) say("waiting for " + prefix_ + ".lock, held by another build");
    }
    void finish(std::uint64_t total) {
        if (log_) log_->finish(total);
        if (bar_) bar_->finish(total);
    }

  private:
    static int callback(void* context, std::uint64_t done, std::uint64_t total) {
        auto* self = static_cast<build_progress*>(context);
        if (self->log_) self->log_->update(done, total);
        if (self->bar_) self->bar_->update(done, total);
        return 0;
    }
    static void lock_waiting(void* context) {
        static_cast<build_progress*>(context)->waiting_for_lock();
    }

    const std::string& prefix_;
    const tool_streams& streams_;
    bool quiet_ = true;
    std::optional<log_progress> log_;
    std::optional<bar_progress> bar_;
};

}  // namespace

int run_build(const build_command& build, const tool_streams& streams) {
    // Everything that can be wrong with the arguments is found before any file is touched.
    std::vector<std::uint64_t> sizes;
    blend_plan plan;
    if (auto error = plan_order(build, "build", streams, sizes, plan)) {
        return report_usage_error(*error, streams);
    }
    if (plan.total > max_index_records) {
        return report_usage_error(std::to_string(plan.total) +
                                      " samples need more than 18446744073709551615 bytes of index",
                                  streams);
    }
    blendindex_build_options options = build_options(build, plan);
    build_progress progress(resolve(build.progress), build.prefix, streams, options);

    // From here on Ctrl-C and SIGTERM stop the build through the library's own error path, and
    // the wait for another build's lock as well.
    const cancel_on_signals signals;
    options.cancel = signals.flag();
    int reused = 0;
    options.reused = &reused;
    library_message message;
    const int status =
        blendindex_build(sizes.data(), sizes.size(), build.prefix.data(), build.prefix.size(),
                         &options, message.text, library_message::capacity, nullptr);
    if (status == BLENDINDEX_OK) {
        if (reused == 0) {
            progress.finish(plan.total);
        } else if (!progress.quiet()) {
            progress.say("kept the complete index of the same sizes");
        }
        return exit_ok;
    }
    if (status == BLENDINDEX_CANCELLED && signals.received() != 0) {
        progress.say("stopped by " + signal_name(signals.received()));
        return exit_status_for_signal(signals.received());
    }
    progress.say(message.str());
    return status == BLENDINDEX_INVALID_ARGUMENT ? exit_usage : exit_fault;
}

int run_verify(const verify_command& verify, const tool_streams& streams) {
    std::string error;
    const index_handle index = open_index(verify.prefix, error);
    if (!index) return report_fault(error, streams);
    const index_view view = view_of(index.get(), verify.prefix);
    pass_progress progress(resolve(verify.progress), verify.prefix + ": checking", view.total,
                           streams.err);
    const unsigned threads = verify.threads.value_or(default_threads());
    if (auto fault = check_records_on_threads(view, progress, threads)) {
        progress.finish();
        return report_fault(*fault, streams);
    }
    std::fprintf(streams.out, "%s: ok\n", verify.prefix.c_str());
    return exit_ok;
}

int run_show(const show_command& show, const tool_streams& streams) {
    std::string error;
    const index_handle index = open_index(show.prefix, error);
    if (!index) return report_fault(error, streams);
    const index_view view = view_of(index.get(), show.prefix);
    for (const std::uint64_t position : show.at) {
        if (position >= view.total) {
            return report_usage_error("--at " + std::to_string(position) + ": the index has " +
                                          std::to_string(view.total) + " records",
                                      streams);
        }
    }
    // A weighted or upsampled index keeps its counts in the input file, which is all that the
    // summary reads; the description beside it, which the open has checked, says what they were
    // made from, and is shown as it is.
    if (blendindex_index_blend(index.get()) != BLENDINDEX_BLEND_PLAIN) {
        std::string description;
        if (!read_text_file(show.prefix + ".blend.json", description)) {
            std::fprintf(streams.out, "blend: %s\n", description.c_str());
        }
    }
    std::vector<dataset_summary> datasets;
    {
        pass_progress progress(resolve(show.progress), show.prefix + ": reading", view.total,
                               streams.err);
        if (auto fault = summarize_index(view, datasets, progress)) {
            progress.finish();
            return report_fault(*fault, streams);
        }
    }
    std::fputs(format_summary(view, datasets).c_str(), streams.out);

    const std::uint64_t head = std::min(show.head.value_or(0), view.total);
    if (head > 0 || !show.at.empty()) {
        std::fputs("\n", streams.out);
        if (auto fault = print_records(view, head, show.at, streams.out)) {
            return report_fault(*fault, streams);
        }
    }
    return exit_ok;
}

int run_records(const records_command& records, const tool_streams& streams) {
    std::vector<std::uint64_t> sizes;
    blend_plan plan;
    if (auto error = plan_order(records.order, "records", streams, sizes, plan)) {
        return report_usage_error(*error, streams);
    }
    library_message message;
    std::uint64_t start = records.start.value_or(0);
    std::uint64_t stop = records.stop.value_or(plan.total);
    if (records.rank && blendindex_shard_bounds(
                            plan.total, records.rank->rank, records.rank->ranks, &start, &stop,
                            message.text, library_message::capacity, nullptr) != BLENDINDEX_OK) {
        return report_usage_error(message.str(), streams);
    }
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
    blendindex_cursor* opened = nullptr;
    const int status =
        blendindex_cursor_open(sizes.data(), sizes.size(), start, stop, &options, &opened,
                               message.text, library_message::capacity, nullptr);
    cursor_handle cursor(opened);
    if (status != BLENDINDEX_OK) {
        // The arguments were checked above; what is left is the library's refusal or a lack of
        // memory.
        if (status == BLENDINDEX_INVALID_ARGUMENT)
            return report_usage_error(message.str(), streams);
        return report_fault(message.str(), streams);
    }
    // The records bypass the stream's buffer, so what it holds goes first.
    std::fflush(streams.out);
    const unsigned threads = records.threads.value_or(default_threads());
    stream_outcome outcome;
    if (threads == 1) {
        outcome = stream_records(cursor.get(), records.text, ::fileno(streams.out));
    } else {
        // Each thread draws through a cursor of its own; this one, which has shown that the order
        // can be drawn, is the first thread's.
        outcome = stream_records_on_threads(record_order{sizes, &options}, start, stop, threads,
                                            records.text, ::fileno(streams.out), {}, nullptr,
                                            std::move(cursor));
    }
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
    return report_fault("cannot write the records to standard output: " + outcome.error, streams);
}

int run_counts_at(const counts_at_command& counts_at, const tool_streams& streams) {
    std::vector<std::uint64_t> sizes;
    blend_plan plan;
    if (auto error = plan_order(counts_at.order, "counts-at", streams, sizes, plan)) {
        return report_usage_error(*error, streams);
    }
    if (counts_at.position > plan.total) {
        return report_usage_error("position " + std::to_string(counts_at.position) +
                                      " is beyond the " + std::to_string(plan.total) + " records",
                                  streams);
    }
    const blendindex_order_options options = order_options(counts_at.order, plan);
    std::vector<std::uint64_t> counts(sizes.size());
    library_message message;
    const int status =
        blendindex_counts_at(sizes.data(), sizes.size(), counts_at.position, &options,
                             counts.data(), message.text, library_message::capacity, nullptr);
    if (status != BLENDINDEX_OK) {
        if (status == BLENDINDEX_INVALID_ARGUMENT)
            return report_usage_error(message.str(), streams);
        return report_fault(message.str(), streams);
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
    const auto run = [&](const auto& command) -> int {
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
    };
    try {
        return std::visit(run, std::get<command>(parsed));
    } catch (const std::bad_alloc&) {
        // A sizes file or an argument list too large for the memory there is (under ulimit -v,
        // say) is a failure like any other, not an abort. The library's calls never throw.
        std::fputs("blendindex: not enough memory\n", streams.err);
        return exit_fault;
    }
}

}  // namespace blendindex::tool
