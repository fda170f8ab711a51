// A finished index read through the C interface, the sizes of a JSON text, and the shards of an
// index's records.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/call_results.h"
#include "api/entry_point.h"
#include "base/step_messages.h"
#include "base/wide_uint.h"
#include "index/index_files.h"

// The C handle of an open index: the core's opened index, behind the opaque type of the header.
struct blendindex_index final {
    // The pointers that the accessors below hand out lead into this member, so they must not be
    // used after blendindex_index_close has deleted the handle.
    blendindex::opened_index files;
};

namespace blendindex {
namespace {

// The argument checks of the three calls below share this kind of failure and differ only in the
// step and the cause.
failure invalid(std::string_view step, std::string cause) {
    return failure{failure_kind::invalid_argument, step, std::move(cause)};
}

}  // namespace

int run_index_open(const char* prefix, std::size_t prefix_length, blendindex_index** index,
                   char* message, std::size_t message_capacity, std::size_t* message_length,
                   const std::function<void()>& after_opening) noexcept {
    // Cleared before any check, so that a failed call leaves the caller a null handle and not an
    // old pointer.
    if (index != nullptr) *index = nullptr;
    // The function is noexcept, so an exception leaving it would end the process. The work that
    // can throw therefore runs inside without_exceptions, and an empty result means success.
    const std::optional<failure> failed =
        without_exceptions(step_messages::open_index, [&]() -> std::optional<failure> {
            if (index == nullptr) return invalid(step_messages::open_index, "index is null");
            // A null prefix of length 0 is let through and becomes the empty name.
            if (prefix == nullptr && prefix_length > 0) {
                return invalid(step_messages::open_index, "prefix is null but its length is not 0");
            }
            // The pointer is only looked at when the length is not 0, so a null one never reaches
            // the string_view.
            const std::string_view name =
                prefix_length == 0 ? std::string_view() : std::string_view(prefix, prefix_length);
            // The prefix comes with a length and may hold any byte, while a file name given to the
            // system ends at its first zero byte: "a", zero, "b" could otherwise open files whose
            // names start and end with "a".
            if (name.find('\0') != std::string_view::npos) {
                return invalid(step_messages::open_index, "the prefix contains a zero byte");
            }
            // The unique_ptr frees the handle if open_index fails or throws. Only after success
            // does release() pass it to the caller, who gives it back through
            // blendindex_index_close.
            auto opened = std::make_unique<blendindex_index>();
            if (std::optional<failure> fault = open_index(name, opened->files, after_opening)) {
                return fault;
            }
            *index = opened.release();
            return std::nullopt;
        });
    return finish(failed, message, message_capacity, message_length);
}

int run_parse_sizes(const char* text, std::size_t length, std::uint64_t* sizes,
                    std::size_t capacity, std::size_t* count, char* message,
                    std::size_t message_capacity, std::size_t* message_length) noexcept {
    // The count reads 0 after any failure, since it is set again only once the whole text has been
    // parsed.
    if (count != nullptr) *count = 0;
    const std::optional<failure> failed =
        without_exceptions(step_messages::parse_sizes, [&]() -> std::optional<failure> {
            if (text == nullptr && length > 0) {
                return invalid(step_messages::parse_sizes, "text is null but its length is not 0");
            }
            // Null sizes with a capacity of 0 are allowed, which lets a caller ask for the count
            // alone.
            if (sizes == nullptr && capacity > 0) {
                return invalid(step_messages::parse_sizes,
                               "sizes is null but its capacity is not 0");
            }
            std::vector<std::uint64_t> parsed;
            const std::string_view whole =
                length == 0 ? std::string_view() : std::string_view(text, length);
            // The line and what is wrong there are the whole message, as a sizes file's reader
            // shows it after the file's name.
            if (std::optional<failure> error = parse_size_array(whole, parsed)) return error;
            // This is the number of sizes in the text, not the number copied. Five sizes and a
            // capacity of 2 give a count of 5, two numbers in the array and no failure, so the
            // caller must compare the count with its capacity.
            if (count != nullptr) *count = parsed.size();
            const std::size_t copied = std::min(capacity, parsed.size());
            // memcpy may not be given a null pointer even for 0 bytes, and both pointers can be
            // null when nothing is to be copied.
            if (copied > 0) std::memcpy(sizes, parsed.data(), copied * sizeof parsed[0]);
            return std::nullopt;
        });
    return finish(failed, message, message_capacity, message_length);
}

int run_shard_bounds(std::uint64_t total, std::uint64_t rank, std::uint64_t ranks,
                     std::uint64_t* start, std::uint64_t* stop, char* message,
                     std::size_t message_capacity, std::size_t* message_length) noexcept {
    const std::optional<failure> failed =
        without_exceptions(step_messages::shard, [&]() -> std::optional<failure> {
            // Start and stop are not cleared first, so a failed call leaves both as they were.
            if (start == nullptr || stop == nullptr) {
                return invalid(step_messages::shard, "start or stop is null");
            }
            // Zero ranks would also fail the next check, but get a cause of their own here. Either
            // check keeps the division below from dividing by 0.
            if (ranks == 0) return invalid(step_messages::shard, "ranks is 0");
            if (rank >= ranks) {
                return invalid(step_messages::shard, "rank " + std::to_string(rank) +
                                                         " is not below the " +
                                                         std::to_string(ranks) + " ranks");
            }
            // Products of two 64-bit numbers, taken in 128 bits so that no total is too large to
            // shard exactly.
            const auto bound = [&](std::uint64_t r) {
                // The quotient is rounded down: 10 records over 3 ranks have the bounds 0, 3, 6
                // and 10, so the shards hold 3, 3 and 4. A shard's stop is the next one's start,
                // which leaves no gap or overlap. As r is at most ranks, the result is at most
                // total and fits 64 bits again; as rank is below ranks, rank + 1 cannot overflow.
                return static_cast<std::uint64_t>(static_cast<wide_uint>(r) * total / ranks);
            };
            *start = bound(rank);
            *stop = bound(rank + 1);
            return std::nullopt;
        });
    return finish(failed, message, message_capacity, message_length);
}

}  // namespace blendindex

// The accessors take the handle as it is; a null one reads as an empty index.
extern "C" uint64_t blendindex_index_total(const blendindex_index* index) {
    return index == nullptr ? 0 : index->files.total_count;
}

extern "C" size_t blendindex_index_dataset_count(const blendindex_index* index) {
    return index == nullptr ? 0 : index->files.counts.size();
}

extern "C" const uint64_t* blendindex_index_counts(const blendindex_index* index) {
    // The array has as many entries as blendindex_index_dataset_count returns.
    return index == nullptr ? nullptr : index->files.counts.data();
}

extern "C" int blendindex_index_blend(const blendindex_index* index) {
    if (index == nullptr) return BLENDINDEX_BLEND_PLAIN;
    // The switch has no default, so a compiler that checks enum switches can point out a kind
    // added later; until handled, it would read as plain.
    switch (index->files.blend) {
        case blendindex::blend_spec::kind::weighted:
            return BLENDINDEX_BLEND_WEIGHTED;
        case blendindex::blend_spec::kind::epochs:
            return BLENDINDEX_BLEND_EPOCHS;
        case blendindex::blend_spec::kind::plain:
            break;
    }
    return BLENDINDEX_BLEND_PLAIN;
}

extern "C" const uint64_t* blendindex_index_sizes(const blendindex_index* index) {
    return index == nullptr ? nullptr : index->files.sizes.data();
}

extern "C" const double* blendindex_index_weights(const blendindex_index* index) {
    // Null here means that the index is not a weighted one, or that there is no index.
    if (index == nullptr || index->files.blend != blendindex::blend_spec::kind::weighted) {
        return nullptr;
    }
    return index->files.weights.data();
}

extern "C" uint64_t blendindex_index_samples(const blendindex_index* index) {
    return index == nullptr ? 0 : index->files.samples;
}

extern "C" const double* blendindex_index_epochs(const blendindex_index* index) {
    if (index == nullptr || index->files.blend != blendindex::blend_spec::kind::epochs) {
        return nullptr;
    }
    return index->files.epochs.data();
}

extern "C" int blendindex_index_fd(const blendindex_index* index) {
    // Descriptor 0 is a real one, so the null handle needs -1.
    return index == nullptr ? -1 : index->files.index_file.fd();
}

// Deleting null does nothing, so a handle from a failed open may be closed too.
extern "C" void blendindex_index_close(blendindex_index* index) { delete index; }
