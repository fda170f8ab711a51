/*
 * Turns calls made with C pointers, lengths and self-sized option structs into the library's own
 * types, and turns the outcome into a status, a message and filled arrays. A build or order call
 * lays the caller's options over the defaults, checks the pointers, plans or builds, and ends by
 * filling the message. That work runs inside without_exceptions, because an exception that left a
 * noexcept function would end the process. The build functions write through file_ops and report
 * through hooks, while the counts and cursor functions only compute an order or a part of it.
 */
#include "lib/entry_point.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "base/diagnostics.h"
#include "lib/blend_counts.h"
#include "lib/record_cursor.h"
#include "lib/run_sequence.h"
#include "lib/sample_permutation.h"
#include "lib/seek.h"
#include "progress/callback_progress.h"

namespace blendindex {
namespace {

// The kinds are returned to C callers by a plain cast to int, in status_of and run_counts. A kind
// whose number drifted from its status would give callers the wrong code, so the build stops here
// instead.
static_assert(static_cast<int>(failure_kind::invalid_argument) == BLENDINDEX_INVALID_ARGUMENT);
static_assert(static_cast<int>(failure_kind::too_large) == BLENDINDEX_TOO_LARGE);
static_assert(static_cast<int>(failure_kind::io_error) == BLENDINDEX_IO_ERROR);
static_assert(static_cast<int>(failure_kind::count_mismatch) == BLENDINDEX_COUNT_MISMATCH);
static_assert(static_cast<int>(failure_kind::out_of_memory) == BLENDINDEX_OUT_OF_MEMORY);
static_assert(static_cast<int>(failure_kind::cancelled) == BLENDINDEX_CANCELLED);
static_assert(static_cast<int>(failure_kind::internal_error) == BLENDINDEX_INTERNAL_ERROR);

// A failure carries its message as a view, so these texts must have static storage. That also lets
// a failure be formed without allocating for its message.
constexpr std::string_view build_message = "Failed to build blended data set index.";
constexpr std::string_view options_message = "Failed to read blended data set index options.";
constexpr std::string_view order_message = "Failed to compute blended data set index order.";
// Reporting must not allocate when memory has run out.
constexpr std::string_view out_of_memory_cause = "Cannot allocate memory (os error 12)";

// The size of the options struct as the first library that took it defined it, which ended
// with epochs: a caller built against that header passes this size, and every field after it
// takes its default.
constexpr std::size_t first_options_size =
    offsetof(blendindex_build_options, epochs) + sizeof(const double*);

// Runs a step whose exceptions must not escape, and turns them into a failure.
template <typename Step>
std::optional<failure> without_exceptions(Step&& step) noexcept {
    try {
        return step();
    } catch (const std::bad_alloc&) {
        // The empty string needs no allocation, which matters at this point; cause_of later puts
        // the fixed text in its place.
        return failure{failure_kind::out_of_memory, build_message, std::string()};
    } catch (const std::exception& error) {
        // Copying the text of what() into the cause can itself run out of memory. Without this
        // inner try the second exception would leave a noexcept function and terminate the
        // process.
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
    // The result may look into failed's own string, so it is valid only as long as failed is. An
    // empty cause of any other kind stays empty.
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
    // Set before the early return, so a caller can pass a capacity of 0 to learn the size first.
    // The terminating zero is not counted.
    if (length != nullptr) *length = whole;
    if (capacity == 0 || message == nullptr) return;
    // Pieces are copied in turn into the room there is; the last piece that fits only in part is
    // cut at a character boundary by fill_message.
    std::size_t used = 0;
    for (const std::string_view piece : {failed.message, separator, cause}) {
        const std::size_t room = capacity - used;
        // Strictly less, so that a byte is always left for the terminating zero. The build message
        // has 39 bytes and the separator 2: with a cause of 5 bytes, a capacity of 47 holds it
        // all, while at 46 the cause meets a room of 5, is not less, and is cut to 4 bytes.
        if (piece.size() < room) {
            std::memcpy(message + used, piece.data(), piece.size());
            used += piece.size();
            continue;
        }
        fill_message(piece, message + used, room, nullptr);
        return;
    }
    // Reached only when all three pieces fitted, and then used is below capacity.
    message[used] = '\0';
}

// Checks the size of a struct that carries its own, as a caller built against some version of
// the header filled it in: a size below that of the first version fails, and so do the bytes of
// fields past those this library knows when they are not all zero (their defaults).
template <typename Options>
std::optional<failure> check_struct_size(const Options& given, std::size_t first_size) {
    if (given.size < first_size) {
        return failure{failure_kind::invalid_argument, options_message,
                       "options.size is " + std::to_string(given.size) + ", less than the " +
                           std::to_string(first_size) + " bytes of the first version"};
    }
    // The bytes are read up to the size that the caller states, so that size must not exceed the
    // memory behind the pointer.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&given);
    // Does nothing when the caller's struct is no longer than this one. A struct 8 bytes longer
    // passes if those 8 bytes are zero, since the caller then asks for nothing that this library
    // would silently ignore.
    for (std::size_t i = sizeof(Options); i < given.size; ++i) {
        if (bytes[i] != 0) {
            return failure{failure_kind::invalid_argument, options_message,
                           "options.size is " + std::to_string(given.size) +
                               " and the bytes past the " + std::to_string(sizeof(Options)) +
                               " this library knows are not all zero"};
        }
    }
    return std::nullopt;
}

std::optional<failure> check_blend_kind(int blend) {
    // A range check, which needs the blend constants to be consecutive, with the plain one lowest
    // and the epochs one highest. Unknown numbers must stop here, because blend_of treats whatever
    // it does not recognize as the default blend.
    if (blend < BLENDINDEX_BLEND_PLAIN || blend > BLENDINDEX_BLEND_EPOCHS) {
        return failure{failure_kind::invalid_argument, options_message,
                       "unknown blend " + std::to_string(blend)};
    }
    return std::nullopt;
}

// The options as this library knows them, or the failure that a wrong struct gives.
std::optional<failure> read_options(const blendindex_build_options* given,
                                    blendindex_build_options& options) {
    // Defaults come first and the caller's bytes are laid over them, so fields beyond a shorter
    // struct keep their defaults. A null pointer asks for the defaults alone.
    blendindex_build_options_init(&options);
    if (given == nullptr) return std::nullopt;
    if (std::optional<failure> wrong = check_struct_size(*given, first_options_size)) return wrong;
    // A caller of an older header has fewer fields, which is all that may be read of its struct.
    std::memcpy(&options, given, std::min(given->size, sizeof options));
    // The copy brought in the caller's size, which no longer describes this complete struct.
    options.size = sizeof options;
    const auto invalid = [](std::string cause) {
        return failure{failure_kind::invalid_argument, options_message, std::move(cause)};
    };
    switch (options.progress) {
        case BLENDINDEX_PROGRESS_LINE:
        case BLENDINDEX_PROGRESS_NONE:
            break;
        case BLENDINDEX_PROGRESS_CALLBACK:
            // Checked here because run_build's wrapper calls the pointer without testing it.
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

// Options is blendindex_build_options or blendindex_order_options, which share their blend.
template <typename Options>
std::optional<failure> null_arguments(const std::uint64_t* dataset_sizes, std::size_t dataset_count,
                                      const char* output_prefix, std::size_t prefix_length,
                                      const Options& options) {
    const auto missing = [](const char* what) {
        return failure{failure_kind::invalid_argument, build_message,
                       std::string(what) + " is null but its length is not 0"};
    };
    // A null pointer is accepted with a length of 0, as an empty vector or string may well hand
    // one over.
    if (dataset_sizes == nullptr && dataset_count > 0) return missing("dataset_sizes");
    if (output_prefix == nullptr && prefix_length > 0) return missing("output_prefix");
    // Weights and epochs have no length of their own: each must hold dataset_count values. Only
    // the array that the chosen blend uses is checked, and the other may be null or stale.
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
    // With a count of 0 the pointer is dropped, whatever it was, so later code sees one uniform
    // empty span.
    return count == 0 ? std::span<const T>() : std::span<const T>(values, count);
}

template <typename Options>
blend_spec blend_of(const Options& options, std::size_t dataset_count) {
    // The spec only views the caller's arrays, which must stay alive and unchanged until the work
    // is done. A plain blend leaves the spec as constructed.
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
        // With no datasets all three arrays may be null, and count still runs on empty spans to
        // decide the outcome itself.
        if (dataset_count > 0 &&
            (dataset_sizes == nullptr || values == nullptr || counts == nullptr)) {
            error = count_error{failure_kind::invalid_argument,
                                "a null array for a dataset count above 0"};
        } else {
            std::vector<std::uint64_t> computed;
            error = count(span_of(dataset_sizes, dataset_count), span_of(values, dataset_count),
                          computed);
            // The results are gathered in a local vector first, so a failure leaves the caller's
            // array untouched. The test for empty keeps memcpy away from a counts pointer that may
            // be null when there are no datasets.
            if (!error && !computed.empty()) {
                std::memcpy(counts, computed.data(), computed.size() * sizeof computed[0]);
            }
        }
    } catch (const std::bad_alloc&) {
        // Uses the fixed text, since forming a new string could fail again.
        fill_message(out_of_memory_cause, message, capacity, length);
        return BLENDINDEX_OUT_OF_MEMORY;
    }
    // Success also fills the message, with empty text and a length of 0, so nothing from an
    // earlier call remains in the buffer.
    fill_message(error ? std::string_view(error->text) : std::string_view(), message, capacity,
                 length);
    return error ? static_cast<int>(error->kind) : BLENDINDEX_OK;
}

// The order options as this library knows them.
std::optional<failure> read_order_options(const blendindex_order_options* given,
                                          blendindex_order_options& options) {
    blendindex_order_options_init(&options);
    if (given == nullptr) return std::nullopt;
    // The least size accepted is the whole struct, while the build options accept the shorter
    // first_options_size.
    if (std::optional<failure> wrong =
            check_struct_size(*given, sizeof(blendindex_order_options))) {
        return wrong;
    }
    // A caller of an older header has fewer fields, which is all that may be read of its struct.
    std::memcpy(&options, given, std::min(given->size, sizeof options));
    options.size = sizeof options;
    return check_blend_kind(options.blend);
}

// The counts of the order that the options give, checked to add up within 64 bits.
std::optional<failure> order_counts(const std::uint64_t* dataset_sizes, std::size_t dataset_count,
                                    const blendindex_order_options& options,
                                    std::vector<std::uint64_t>& counts, std::uint64_t& total) {
    // An order has no output prefix, and null with a length of 0 passes that check.
    if (std::optional<failure> wrong =
            null_arguments(dataset_sizes, dataset_count, nullptr, 0, options)) {
        return wrong;
    }
    // plan_blend fills this as well, but an order writes no description, so it is dropped.
    std::string description;
    if (std::optional<count_error> error =
            plan_blend(span_of(dataset_sizes, dataset_count), blend_of(options, dataset_count),
                       counts, description)) {
        return failure{error->kind, order_message, std::move(error->text)};
    }
    // Positions and slice bounds are 64-bit numbers, so the total must be one too. Two counts of
    // 2^63 already add up to 2^64, one more than fits.
    const std::optional<std::uint64_t> sum = checked_total_count(counts);
    if (!sum) {
        return failure{failure_kind::too_large, order_message,
                       "the counts add up to more than 18446744073709551615 records"};
    }
    total = *sum;
    return std::nullopt;
}

// Fills the message of a call that failed or succeeded, and returns its status.
int finish(const std::optional<failure>& failed, char* message, std::size_t capacity,
           std::size_t* length) noexcept {
    if (failed) {
        fill_failure_message(*failed, message, capacity, length);
    } else {
        fill_message(std::string_view(), message, capacity, length);
    }
    return status_of(failed);
}

}  // namespace

// Copies as much of text as fits and ends it with a zero. The length given back is that of the
// whole text, so a caller sees that it was cut when length is not below capacity.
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
        // Take "a" followed by a two-byte character, 3 bytes in all, with a capacity of 3: kept
        // starts at 2, where the character's second byte lies, start backs up to 1, and only "a"
        // is kept. When the byte at kept starts a character, the cut is already clean and kept
        // stays.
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
    // Set by the hook once the build has reported a failure. One that never went through the hook,
    // such as a caught exception, is reported after the call instead, so each failure is reported
    // once.
    bool reported = false;
    const std::optional<failure> failed = without_exceptions([&]() -> std::optional<failure> {
        // No options are taken here: the blend is the default one and the cancel slot of the hooks
        // is null. Nothing is returned either, so the report is how a failure becomes known.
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
    // Starts as true because read_options can fail before the progress mode is known; such a
    // failure is both reported and put in the message. The caller's mode takes over only once the
    // options have passed.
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
                                    blend_of(options, dataset_count), options.writer_thread != 0};
        // Only the line display writes to standard error; the other modes write nothing there.
        std::optional<callback_progress> callback;
        // The sink may point into callback, which is declared in this scope so that it outlives
        // the build call below.
        progress_sink* sink = &display;
        if (options.progress == BLENDINDEX_PROGRESS_CALLBACK) {
            // The sense is turned round: a callback result of 0 becomes true and any other value
            // false.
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
        // The message is filled in every mode, so callers of the quiet modes still learn the
        // cause.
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
    // run_counts passes only sizes, values and the output vector, so the number of samples travels
    // in the capture.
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

int run_counts_at(const std::uint64_t* dataset_sizes, std::size_t dataset_count,
                  std::uint64_t position, const blendindex_order_options* given_options,
                  std::uint64_t* counts, char* message, std::size_t message_capacity,
                  std::size_t* message_length) noexcept {
    const std::optional<failure> failed = without_exceptions([&]() -> std::optional<failure> {
        blendindex_order_options options;
        if (std::optional<failure> wrong = read_order_options(given_options, options)) return wrong;
        if (counts == nullptr && dataset_count > 0) {
            return failure{failure_kind::invalid_argument, order_message,
                           "counts is null but dataset_count is not 0"};
        }
        std::vector<std::uint64_t> order;
        std::uint64_t total = 0;
        if (std::optional<failure> wrong =
                order_counts(dataset_sizes, dataset_count, options, order, total)) {
            return wrong;
        }
        // A position equal to the total passes and asks for the counts of the whole order: of 10
        // records, 10 is accepted and 11 is not.
        if (position > total) {
            return failure{failure_kind::invalid_argument, order_message,
                           "position " + std::to_string(position) + " is beyond the " +
                               std::to_string(total) + " records"};
        }
        // The caller's array is written only after every check and computation has succeeded.
        const std::vector<std::uint64_t> before = counts_before(order, position);
        std::copy(before.begin(), before.end(), counts);
        return std::nullopt;
    });
    return finish(failed, message, message_capacity, message_length);
}

int run_cursor_open(const std::uint64_t* dataset_sizes, std::size_t dataset_count,
                    std::uint64_t start, std::uint64_t stop,
                    const blendindex_order_options* given_options, record_cursor** cursor,
                    char* message, std::size_t message_capacity,
                    std::size_t* message_length) noexcept {
    // Cleared before anything can fail, so after a failed call the caller holds null and not a
    // stale pointer.
    if (cursor != nullptr) *cursor = nullptr;
    const std::optional<failure> failed = without_exceptions([&]() -> std::optional<failure> {
        if (cursor == nullptr) {
            return failure{failure_kind::invalid_argument, order_message, "cursor is null"};
        }
        blendindex_order_options options;
        if (std::optional<failure> wrong = read_order_options(given_options, options)) return wrong;
        std::vector<std::uint64_t> order;
        std::uint64_t total = 0;
        if (std::optional<failure> wrong =
                order_counts(dataset_sizes, dataset_count, options, order, total)) {
            return wrong;
        }
        // The end marker is replaced before the range check, which would otherwise compare the
        // marker itself with the total.
        const std::uint64_t end = stop == BLENDINDEX_END ? total : stop;
        // An empty slice is allowed. Of 10 records, 10 to 10 passes, while 4 to 3 and 0 to 11
        // fail.
        if (end > total || start > end) {
            return failure{failure_kind::invalid_argument, order_message,
                           "the records " + std::to_string(start) + " to " + std::to_string(end) +
                               " are not a slice of the " + std::to_string(total) + " records"};
        }
        // Whether to seed is a flag apart from the seed, so a seed of 0 is as usable as any other.
        record_cursor::opened opened = record_cursor::open(
            order, start, end,
            options.seeded ? std::optional<std::uint64_t>(options.seed) : std::nullopt,
            span_of(dataset_sizes, dataset_count));
        // Past this check, release hands ownership to the caller. It is the last step, so no later
        // failure can strand the cursor.
        if (!opened.cursor) {
            return failure{failure_kind::invalid_argument, order_message,
                           cursor_error_message(opened.error)};
        }
        *cursor = opened.cursor.release();
        return std::nullopt;
    });
    return finish(failed, message, message_capacity, message_length);
}

int run_cursor_fill(record_cursor* cursor, std::uint64_t* records, std::size_t capacity,
                    std::size_t* written) noexcept {
    // Set first, so the caller reads 0 and not an old number when the arguments are refused.
    if (written != nullptr) *written = 0;
    if (cursor == nullptr || (records == nullptr && capacity > 0)) {
        return BLENDINDEX_INVALID_ARGUMENT;
    }
    static_assert(sizeof(BlendedIndexEntry) == 2 * sizeof(std::uint64_t));
    // capacity counts records, not words, so the array needs twice as many 64-bit words: record i
    // lies in word 2i, its dataset, and word 2i + 1, its sample.
    const record_cursor::filled filled =
        cursor->fill(reinterpret_cast<BlendedIndexEntry*>(records), capacity);
    // Stored whatever the error, so the caller knows how many records fill reported even when it
    // failed.
    if (written != nullptr) *written = filled.written;
    return filled.error == cursor_error::none ? BLENDINDEX_OK : BLENDINDEX_OUT_OF_MEMORY;
}

int run_seeded_samples(const std::uint64_t* dataset_sizes, std::size_t dataset_count,
                       std::uint64_t seed, std::uint64_t* records, std::size_t count) noexcept {
    // Comes before the null checks, so a call for no records may pass null arrays.
    if (count == 0) return BLENDINDEX_OK;
    if (records == nullptr || dataset_sizes == nullptr) return BLENDINDEX_INVALID_ARGUMENT;
    // All records are checked before one is changed, so a refused call leaves the array as it was.
    // The bound is tested first, since it guards the lookup of the size.
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t dataset = records[2 * i];
        if (dataset >= dataset_count || dataset_sizes[dataset] == 0) {
            return BLENDINDEX_INVALID_ARGUMENT;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t dataset = records[2 * i];
        // Works in place: the sample number that comes in is replaced by the seeded one, so for i
        // = 1 word 3 is rewritten and word 2 kept. A second call on the same array would map the
        // results again.
        records[2 * i + 1] =
            seeded_sample(seed, dataset, dataset_sizes[dataset], records[2 * i + 1]);
    }
    return BLENDINDEX_OK;
}

// The texts are literals, which the caller must not free. Numbers outside the known statuses also
// get a text, never null.
const char* status_text(int status) noexcept {
    switch (status) {
        case BLENDINDEX_OK:
            return "ok";
        case BLENDINDEX_INVALID_ARGUMENT:
            return "invalid argument";
        case BLENDINDEX_TOO_LARGE:
            return "too large";
        case BLENDINDEX_IO_ERROR:
            return "input/output error";
        case BLENDINDEX_COUNT_MISMATCH:
            return "count mismatch";
        case BLENDINDEX_OUT_OF_MEMORY:
            return "out of memory";
        case BLENDINDEX_CANCELLED:
            return "cancelled";
        case BLENDINDEX_INTERNAL_ERROR:
            return "internal error";
        default:
            return "unknown status";
    }
}

}  // namespace blendindex

extern "C" void blendindex_order_options_init(blendindex_order_options* options) {
    if (options == nullptr) return;
    // Zero is the default of each field not set below. check_struct_size relies on the same rule
    // for fields it does not know, so a new field must mean its default when it is zero.
    std::memset(options, 0, sizeof *options);
    options->size = sizeof *options;
    options->blend = BLENDINDEX_BLEND_PLAIN;
}

extern "C" void blendindex_build_options_init(blendindex_build_options* options) {
    if (options == nullptr) return;
    // Clears the callback, cancel and array pointers, among others, so a caller sets only what it
    // needs. Size is then filled in for the later size check.
    std::memset(options, 0, sizeof *options);
    options->size = sizeof *options;
    options->progress = BLENDINDEX_PROGRESS_LINE;
    options->blend = BLENDINDEX_BLEND_PLAIN;
}
