#include "lib/entry_point.h"

#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "base/diagnostics.h"
#include "lib/blend_counts.h"
#include "lib/run_sequence.h"
#include "progress/callback_progress.h"

namespace blendindex {
namespace {

static_assert(static_cast<int>(failure_kind::invalid_argument) == BLENDINDEX_INVALID_ARGUMENT);
static_assert(static_cast<int>(failure_kind::too_large) == BLENDINDEX_TOO_LARGE);
static_assert(static_cast<int>(failure_kind::io_error) == BLENDINDEX_IO_ERROR);
static_assert(static_cast<int>(failure_kind::count_mismatch) == BLENDINDEX_COUNT_MISMATCH);
static_assert(static_cast<int>(failure_kind::out_of_memory) == BLENDINDEX_OUT_OF_MEMORY);
static_assert(static_cast<int>(failure_kind::cancelled) == BLENDINDEX_CANCELLED);
static_assert(static_cast<int>(failure_kind::internal_error) == BLENDINDEX_INTERNAL_ERROR);

constexpr std::string_view build_message = "Failed to build blended data set index.";
constexpr std::string_view options_message = "Failed to read blended data set index options.";
// Reporting must not allocate when memory has run out.
constexpr std::string_view out_of_memory_cause = "Cannot allocate memory (os error 12)";

// The size of the options struct as the first library that took it defined it: a caller built
// against that header passes this size, and every field after it takes its default.
constexpr std::size_t first_options_size = sizeof(blendindex_build_options);

// Runs a step whose exceptions must not escape, and turns them into a failure.
template <typename Step>
std::optional<failure> without_exceptions(Step&& step) noexcept {
    try {
        return step();
    } catch (const std::bad_alloc&) {
        return failure{failure_kind::out_of_memory, build_message, std::string()};
    } catch (const std::exception& error) {
        try {
            return failure{failure_kind::internal_error, build_message, error.what()};
        } catch (...) {
            return failure{failure_kind::out_of_memory, build_message, std::string()};
        }
    } catch (...) {
        try {
            return failure{failure_kind::internal_error, build_message, "unknown error"};
        } catch (...) {
            return failure{failure_kind::out_of_memory, build_message, std::string()};
        }
    }
}

// The cause of a failure, which is empty only where memory ran out while forming it.
std::string_view cause_of(const failure& failed) {
    return failed.cause.empty() && failed.kind == failure_kind::out_of_memory ? out_of_memory_cause
                                                                              : failed.cause;
}

void report(const failure& failed) noexcept { report_failure(failed.message, cause_of(failed)); }

// Fills the message with "message: cause" without allocating.
void fill_failure_message(const failure& failed, char* message, std::size_t capacity,
                          std::size_t* length) noexcept {
    const std::string_view cause = cause_of(failed);
    const std::string_view separator = ": ";
    const std::size_t whole = failed.message.size() + separator.size() + cause.size();
    if (length != nullptr) *length = whole;
    if (capacity == 0 || message == nullptr) return;
    // Pieces are copied in turn into the room there is; the last piece that fits only in part is
    // cut at a character boundary by fill_message.
    std::size_t used = 0;
    for (const std::string_view piece : {failed.message, separator, cause}) {
        const std::size_t room = capacity - used;
        if (piece.size() < room) {
            std::memcpy(message + used, piece.data(), piece.size());
            used += piece.size();
            continue;
        }
        fill_message(piece, message + used, room, nullptr);
        return;
    }
    message[used] = '\0';
}

// The options as this library knows them, or the failure that a wrong struct gives.
std::optional<failure> read_options(const blendindex_build_options* given,
                                    blendindex_build_options& options) {
    blendindex_build_options_init(&options);
    if (given == nullptr) return std::nullopt;
    if (given->size < first_options_size) {
        return failure{failure_kind::invalid_argument, options_message,
                       "options.size is " + std::to_string(given->size) + ", less than the " +
                           std::to_string(first_options_size) + " bytes of the first version"};
    }
    // A longer struct comes from a newer header: its fields past ours must be at their zero
    // defaults, or the caller asks for something this library cannot do.
    const auto* bytes = reinterpret_cast<const unsigned char*>(given);
    for (std::size_t i = sizeof options; i < given->size; ++i) {
        if (bytes[i] != 0) {
            return failure{failure_kind::invalid_argument, options_message,
                           "options.size is " + std::to_string(given->size) +
                               " and the bytes past the " + std::to_string(sizeof options) +
                               " this library knows are not all zero"};
        }
    }
    std::memcpy(&options, given, sizeof options);
    options.size = sizeof options;
    const auto invalid = [](std::string cause) {
        return failure{failure_kind::invalid_argument, options_message, std::move(cause)};
    };
    switch (options.progress) {
        case BLENDINDEX_PROGRESS_LINE:
        case BLENDINDEX_PROGRESS_NONE:
            break;
        case BLENDINDEX_PROGRESS_CALLBACK:
            if (options.progress_callback == nullptr) {
                return invalid("the progress mode is BLENDINDEX_PROGRESS_CALLBACK without a callback");
            }
            break;
        default:
            return invalid("unknown progress mode " + std::to_string(options.progress));
    }
    if (options.blend < BLENDINDEX_BLEND_PLAIN || options.blend > BLENDINDEX_BLEND_EPOCHS) {
        return invalid("unknown blend " + std::to_string(options.blend));
    }
    return std::nullopt;
}

std::optional<failure> null_arguments(const std::uint64_t* dataset_sizes, std::size_t dataset_count,
                                      const char* output_prefix, std::size_t prefix_length,
                                      const blendindex_build_options& options) {
    const auto missing = [](const char* what) {
        return failure{failure_kind::invalid_argument, build_message,
                       std::string(what) + " is null but its length is not 0"};
    };
    if (dataset_sizes == nullptr && dataset_count > 0) return missing("dataset_sizes");
    if (output_prefix == nullptr && prefix_length > 0) return missing("output_prefix");
    if (options.blend == BLENDINDEX_BLEND_WEIGHTED && options.weights == nullptr &&
        dataset_count > 0) {
        return missing("options.weights");
    }
    if (options.blend == BLENDINDEX_BLEND_EPOCHS && options.epochs == nullptr &&
        dataset_count > 0) {
        return missing("options.epochs");
    }
    return std::nullopt;
}

template <typename T>
std::span<const T> span_of(const T* values, std::size_t count) {
    return count == 0 ? std::span<const T>() : std::span<const T>(values, count);
}

blend_spec blend_of(const blendindex_build_options& options, std::size_t dataset_count) {
    blend_spec blend;
    if (options.blend == BLENDINDEX_BLEND_WEIGHTED) {
        blend.of = blend_spec::kind::weighted;
        blend.weights = span_of(options.weights, dataset_count);
        blend.samples = options.samples;
    } else if (options.blend == BLENDINDEX_BLEND_EPOCHS) {
        blend.of = blend_spec::kind::epochs;
        blend.epochs = span_of(options.epochs, dataset_count);
    }
    return blend;
}

int status_of(const std::optional<failure>& failed) {
    return failed ? static_cast<int>(failed->kind) : BLENDINDEX_OK;
}

// The counts functions' shared shell: checks the pointers, runs count, copies the counts out and
// fills the message.
template <typename Count>
int run_counts(const std::uint64_t* dataset_sizes, std::size_t dataset_count, const double* values,
               std::uint64_t* counts, char* message, std::size_t capacity, std::size_t* length,
               Count&& count) noexcept {
    std::optional<count_error> error;
    try {
        if (dataset_count > 0 && (dataset_sizes == nullptr || values == nullptr || counts == nullptr)) {
            error = count_error{failure_kind::invalid_argument,
                                "a null array for a dataset count above 0"};
        } else {
            std::vector<std::uint64_t> computed;
            error = count(span_of(dataset_sizes, dataset_count), span_of(values, dataset_count),
                          computed);
            if (!error && !computed.empty()) {
                std::memcpy(counts, computed.data(), computed.size() * sizeof computed[0]);
            }
        }
    } catch (const std::bad_alloc&) {
        fill_message(out_of_memory_cause, message, capacity, length);
        return BLENDINDEX_OUT_OF_MEMORY;
    }
    fill_message(error ? std::string_view(error->text) : std::string_view(), message, capacity,
                 length);
    return error ? static_cast<int>(error->kind) : BLENDINDEX_OK;
}

}  // namespace

void fill_message(std::string_view text, char* message, std::size_t capacity,
                  std::size_t* length) noexcept {
    if (length != nullptr) *length = text.size();
    if (capacity == 0 || message == nullptr) return;
    std::size_t kept = std::min(text.size(), capacity - 1);
    if (kept < text.size()) {
        // Never keep the first bytes of a character without its last: back up over continuation
        // bytes (10xxxxxx) to the lead byte of the character that does not fit, and cut before it.
        const auto continuation = [&](std::size_t i) {
            return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
        };
        std::size_t start = kept;
        while (start > 0 && continuation(start)) --start;
        if (start < kept || continuation(kept)) kept = start;
    }
    // The empty text of a success may have no data at all, and memcpy must never see null.
    if (kept > 0) std::memcpy(message, text.data(), kept);
    message[kept] = '\0';
}

void run_sample(const std::uint64_t* dataset_sizes, std::size_t dataset_count,
                const char* output_prefix, std::size_t output_prefix_length, const file_ops& ops,
                progress_registry& display) noexcept {
    bool reported = false;
    const std::optional<failure> failed = without_exceptions([&]() -> std::optional<failure> {
        const build_request request{span_of(dataset_sizes, dataset_count),
                                    output_prefix_length == 0
                                        ? std::string_view()
                                        : std::string_view(output_prefix, output_prefix_length),
                                    blend_spec{}};
        const build_hooks hooks{display, nullptr, [&](const failure& f) {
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
    const std::optional<failure> failed = without_exceptions([&]() -> std::optional<failure> {
        if (std::optional<failure> wrong = read_options(given_options, options)) return wrong;
        to_stderr = options.progress == BLENDINDEX_PROGRESS_LINE;
        if (std::optional<failure> wrong = null_arguments(
                dataset_sizes, dataset_count, output_prefix, output_prefix_length, options)) {
            return wrong;
        }
        const build_request request{span_of(dataset_sizes, dataset_count),
                                    output_prefix_length == 0
                                        ? std::string_view()
                                        : std::string_view(output_prefix, output_prefix_length),
                                    blend_of(options, dataset_count)};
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
        const build_hooks hooks{*sink, options.cancel, [&](const failure& f) {
                                    if (to_stderr) report(f);
                                    reported = true;
                                }};
        return build_blended_index(request, hooks, ops);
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
    return run_counts(dataset_sizes, dataset_count, epochs, counts, message, message_capacity,
                      message_length,
                      [](std::span<const std::uint64_t> sizes, std::span<const double> values,
                         std::vector<std::uint64_t>& out) {
                          return epoch_counts(sizes, values, out);
                      });
}

const char* status_text(int status) noexcept {
    switch (status) {
        case BLENDINDEX_OK: return "ok";
        case BLENDINDEX_INVALID_ARGUMENT: return "invalid argument";
        case BLENDINDEX_TOO_LARGE: return "too large";
        case BLENDINDEX_IO_ERROR: return "input/output error";
        case BLENDINDEX_COUNT_MISMATCH: return "count mismatch";
        case BLENDINDEX_OUT_OF_MEMORY: return "out of memory";
        case BLENDINDEX_CANCELLED: return "cancelled";
        case BLENDINDEX_INTERNAL_ERROR: return "internal error";
        default: return "unknown status";
    }
}

}  // namespace blendindex

extern "C" void blendindex_build_options_init(blendindex_build_options* options) {
    if (options == nullptr) return;
    std::memset(options, 0, sizeof *options);
    options->size = sizeof *options;
    options->progress = BLENDINDEX_PROGRESS_LINE;
    options->blend = BLENDINDEX_BLEND_PLAIN;
}
