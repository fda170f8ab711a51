#include "api/entry_point.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "api/call_results.h"
#include "base/diagnostics.h"
#include "format/index_format.h"
#include "index/run_sequence.h"
#include "order/blend_counts.h"
#include "progress/callback_progress.h"

namespace blendindex {
namespace {

// The size of the options struct as the first library that took it defined it, which ended
// with epochs: a caller built against that header passes this size, and every field after it
// takes its default.
constexpr std::size_t first_options_size =
    offsetof(blendindex_build_options, epochs) + sizeof(const double*);

// The options as this library knows them, or the failure that a wrong struct gives.
std::optional<failure> read_options(const blendindex_build_options* given,
                                    blendindex_build_options& options) {
    blendindex_build_options_init(&options);
    if (given == nullptr) return std::nullopt;
    // A struct of a size this library refuses still says where its diagnostic may go, when it is
    // long enough to hold the progress mode.
    if (given->size >= offsetof(blendindex_build_options, progress) + sizeof given->progress) {
        options.progress = given->progress;
    }
    if (std::optional<failure> wrong = check_struct_size(*given, first_options_size)) return wrong;
    // A caller of an older header has fewer fields, which is all that may be read of its struct.
    std::memcpy(&options, given, std::min(given->size, sizeof options));
    options.size = sizeof options;
    const auto invalid = [](std::string cause) {
        return failure{failure_kind::invalid_argument, step_messages::read_options,
                       std::move(cause)};
    };
    switch (options.progress) {
        case BLENDINDEX_PROGRESS_LINE:
        case BLENDINDEX_PROGRESS_NONE:
            break;
        case BLENDINDEX_PROGRESS_CALLBACK:
            if (options.progress_callback == nullptr) {
                return invalid(
                    "the progress mode is BLENDINDEX_PROGRESS_CALLBACK without a callback");
            }
            break;
        default:
            return invalid("unknown progress mode " + std::to_string(options.progress));
    }
    return check_blend_kind(options.blend);
}

// What a reuse build does when another build holds the prefix's lock: the line display says so
// once, a callback build calls the caller's function, and NONE says nothing.
std::function<void()> lock_wait_notice(const blendindex_build_options& options,
                                       std::string_view prefix, progress_sink& display) {
    switch (options.progress) {
        case BLENDINDEX_PROGRESS_LINE:
            return
                [&display, line = "Waiting for " + std::string(prefix) + std::string(lock_suffix) +
                                  ", held by another build."] { display.notice(line); };
        case BLENDINDEX_PROGRESS_CALLBACK:
            if (options.lock_wait_callback == nullptr) return {};
            return [&options] { options.lock_wait_callback(options.progress_context); };
        default:
            return {};
    }
}

// The counts functions' shared shell: checks the pointers, runs count, copies the counts out and
// fills the message, which starts with the step of computing counts as the build's does.
template <typename Count>
int run_counts(const std::uint64_t* dataset_sizes, std::size_t dataset_count, const double* values,
               std::uint64_t* counts, char* message, std::size_t capacity, std::size_t* length,
               Count&& count) noexcept {
    const std::optional<failure> failed =
        without_exceptions(step_messages::counts, [&]() -> std::optional<failure> {
            if (dataset_count > 0 &&
                (dataset_sizes == nullptr || values == nullptr || counts == nullptr)) {
                return failure{failure_kind::invalid_argument, step_messages::counts,
                               "a null array for a dataset count above 0"};
            }
            std::vector<std::uint64_t> computed;
            if (std::optional<failure> error = count(span_of(dataset_sizes, dataset_count),
                                                     span_of(values, dataset_count), computed)) {
                return in_step(step_messages::counts, std::move(*error));
            }
            if (!computed.empty()) {
                std::memcpy(counts, computed.data(), computed.size() * sizeof computed[0]);
            }
            return std::nullopt;
        });
    return finish(failed, message, capacity, length);
}

}  // namespace

void run_sample(const std::uint64_t* dataset_sizes, std::size_t dataset_count,
                const char* output_prefix, std::size_t output_prefix_length, const file_ops& ops,
                progress_registry& display) noexcept {
    bool reported = false;
    const std::optional<failure> failed =
        without_exceptions(step_messages::build, [&]() -> std::optional<failure> {
            build_request request{span_of(dataset_sizes, dataset_count),
                                  output_prefix_length == 0
                                      ? std::string_view()
                                      : std::string_view(output_prefix, output_prefix_length),
                                  blend_spec{}};
            // A failed call of `sample` has always left no meta file, whatever made it fail.
            request.refusal_removes_meta = true;
            const build_hooks hooks{.progress = display, .report = [&](const failure& f) {
                                        report(f);
                                        reported = true;
                                    }};
            return build_blended_index(request, hooks, ops);
        });
    if (failed && !reported) report(*failed);
}

int run_build(const std::uint64_t* dataset_sizes, std::size_t dataset_count,
              const char* output_prefix, std::size_t output_prefix_length,
              const blendindex_build_options* given_options, char* message,
              std::size_t message_capacity, std::size_t* message_length, const file_ops& ops,
              progress_registry& display) noexcept {
    blendindex_build_options options;
    bool reported = false;
    bool to_stderr = true;
    const std::optional<failure> failed =
        without_exceptions(step_messages::build, [&]() -> std::optional<failure> {
            std::optional<failure> wrong = read_options(given_options, options);
            // Only the line display writes to standard error, also when the options are refused.
            to_stderr = options.progress == BLENDINDEX_PROGRESS_LINE;
            if (wrong) return wrong;
            // Whatever fails from here on has kept nothing.
            if (options.reused != nullptr) *options.reused = 0;
            if (std::optional<failure> wrong =
                    null_arguments(step_messages::build, dataset_sizes, dataset_count,
                                   output_prefix, output_prefix_length, options)) {
                return wrong;
            }
            build_request request{span_of(dataset_sizes, dataset_count),
                                  output_prefix_length == 0
                                      ? std::string_view()
                                      : std::string_view(output_prefix, output_prefix_length),
                                  blend_of(options, dataset_count), options.writer_thread != 0};
            request.reuse = options.reuse != 0;
            // Only the line display writes to standard error; the other modes write nothing there.
            std::optional<callback_progress> callback;
            progress_sink* sink = &display;
            if (options.progress == BLENDINDEX_PROGRESS_CALLBACK) {
                callback.emplace([&options](std::uint64_t done, std::uint64_t total) {
                    return options.progress_callback(options.progress_context, done, total) == 0;
                });
                sink = &*callback;
            } else if (options.progress == BLENDINDEX_PROGRESS_NONE) {
                callback.emplace(callback_progress::report_function());
                sink = &*callback;
            }
            bool kept = false;
            const build_hooks hooks{.progress = *sink,
                                    .cancel = options.cancel,
                                    .report =
                                        [&](const failure& f) {
                                            if (to_stderr) report(f);
                                            reported = true;
                                        },
                                    .lock_wait = lock_wait_notice(options, request.prefix, display),
                                    .reused = &kept};
            std::optional<failure> failed = build_blended_index(request, hooks, ops);
            if (options.reused != nullptr && kept) *options.reused = 1;
            return failed;
        });
    if (failed) {
        if (to_stderr && !reported) report(*failed);
        fill_failure_message(*failed, message, message_capacity, message_length);
    } else {
        fill_message(std::string_view(), message, message_capacity, message_length);
    }
    return status_of(failed);
}

int run_weighted_counts(const std::uint64_t* dataset_sizes, std::size_t dataset_count,
                        const double* weights, std::uint64_t samples, std::uint64_t* counts,
                        char* message, std::size_t message_capacity,
                        std::size_t* message_length) noexcept {
    return run_counts(dataset_sizes, dataset_count, weights, counts, message, message_capacity,
                      message_length,
                      [samples](std::span<const std::uint64_t> sizes,
                                std::span<const double> values, std::vector<std::uint64_t>& out) {
                          return weighted_counts(sizes, values, samples, out);
                      });
}

int run_epoch_counts(const std::uint64_t* dataset_sizes, std::size_t dataset_count,
                     const double* epochs, std::uint64_t* counts, char* message,
                     std::size_t message_capacity, std::size_t* message_length) noexcept {
    return run_counts(
        dataset_sizes, dataset_count, epochs, counts, message, message_capacity, message_length,
        [](std::span<const std::uint64_t> sizes, std::span<const double> values,
           std::vector<std::uint64_t>& out) { return epoch_counts(sizes, values, out); });
}

}  // namespace blendindex

extern "C" void blendindex_build_options_init(blendindex_build_options* options) {
    if (options == nullptr) return;
    std::memset(options, 0, sizeof *options);
    options->size = sizeof *options;
    options->progress = BLENDINDEX_PROGRESS_LINE;
    options->blend = BLENDINDEX_BLEND_PLAIN;
}
