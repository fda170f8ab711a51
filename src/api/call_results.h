// What the library's exported calls share: turning a failure into a status and a message, and
// reading the structs that callers pass with their own size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/diagnostics.h"
#include "base/step_messages.h"
#include "blendindex.h"
#include "order/blend_counts.h"

namespace blendindex {

// Reporting must not allocate when memory has run out.
inline constexpr std::string_view out_of_memory_cause = "Cannot allocate memory (os error 12)";

// Runs a step whose exceptions must not escape, and turns them into a failure of the call's step.
template <typename Step>
std::optional<failure> without_exceptions(std::string_view step_message, Step&& step) noexcept {
    try {
        return step();
    } catch (const std::bad_alloc&) {
        return failure{failure_kind::out_of_memory, step_message, std::string()};
    } catch (const std::exception& error) {
        try {
            return failure{failure_kind::internal_error, step_message, error.what()};
        } catch (...) {
            return failure{failure_kind::out_of_memory, step_message, std::string()};
        }
    } catch (...) {
        try {
            return failure{failure_kind::internal_error, step_message, "unknown error"};
        } catch (...) {
            return failure{failure_kind::out_of_memory, step_message, std::string()};
        }
    }
}

// The cause of a failure, which is empty only where memory ran out while forming it.
std::string_view cause_of(const failure& failed);

// Writes the failure to standard error.
void report(const failure& failed) noexcept;

// Fills the message with "message: cause" without allocating, as fill_message does; a failure
// without a step message (a fault of a file, whose cause starts with the file's name) is its cause
// alone.
void fill_failure_message(const failure& failed, char* message, std::size_t capacity,
                          std::size_t* length) noexcept;

// Fills a caller's message buffer as snprintf does: at most capacity bytes, always terminated when
// capacity is at least 1, cut where a character of UTF-8 starts, and the whole length in *length
// when length is not null.
void fill_message(std::string_view text, char* message, std::size_t capacity,
                  std::size_t* length) noexcept;

// Checks the size of a struct that carries its own, as a caller built against some version of
// the header filled it in: a size below that of the first version fails, and so do the bytes of
// fields past those this library knows when they are not all zero (their defaults).
template <typename Options>
std::optional<failure> check_struct_size(const Options& given, std::size_t first_size) {
    if (given.size < first_size) {
        return failure{failure_kind::invalid_argument, step_messages::read_options,
                       "options.size is " + std::to_string(given.size) + ", less than the " +
                           std::to_string(first_size) + " bytes of the first version"};
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(&given);
    for (std::size_t i = sizeof(Options); i < given.size; ++i) {
        if (bytes[i] != 0) {
            return failure{failure_kind::invalid_argument, step_messages::read_options,
                           "options.size is " + std::to_string(given.size) +
                               " and the bytes past the " + std::to_string(sizeof(Options)) +
                               " this library knows are not all zero"};
        }
    }
    return std::nullopt;
}

// An unknown kind of blend is the caller's error.
std::optional<failure> check_blend_kind(int blend);

// A null array of a length above 0, as a failure of the caller's step. Options is
// blendindex_build_options or blendindex_order_options, which share their blend.
template <typename Options>
std::optional<failure> null_arguments(std::string_view step, const std::uint64_t* dataset_sizes,
                                      std::size_t dataset_count, const char* output_prefix,
                                      std::size_t prefix_length, const Options& options) {
    const auto missing = [step](const char* what) {
        return failure{failure_kind::invalid_argument, step,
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

template <typename Options>
blend_spec blend_of(const Options& options, std::size_t dataset_count) {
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

// BLENDINDEX_OK, or the status of the failure's kind.
int status_of(const std::optional<failure>& failed);

// Fills the message of a call that failed or succeeded, and returns its status.
int finish(const std::optional<failure>& failed, char* message, std::size_t capacity,
           std::size_t* length) noexcept;

// blendindex_status_text.
const char* status_text(int status) noexcept;

}  // namespace blendindex
