#include "api/call_results.h"

#include <algorithm>
#include <cstring>

namespace blendindex {

static_assert(static_cast<int>(failure_kind::invalid_argument) == BLENDINDEX_INVALID_ARGUMENT);
static_assert(static_cast<int>(failure_kind::too_large) == BLENDINDEX_TOO_LARGE);
static_assert(static_cast<int>(failure_kind::io_error) == BLENDINDEX_IO_ERROR);
static_assert(static_cast<int>(failure_kind::count_mismatch) == BLENDINDEX_COUNT_MISMATCH);
static_assert(static_cast<int>(failure_kind::out_of_memory) == BLENDINDEX_OUT_OF_MEMORY);
static_assert(static_cast<int>(failure_kind::cancelled) == BLENDINDEX_CANCELLED);
static_assert(static_cast<int>(failure_kind::internal_error) == BLENDINDEX_INTERNAL_ERROR);
static_assert(static_cast<int>(failure_kind::bad_index) == BLENDINDEX_BAD_INDEX);

std::string_view cause_of(const failure& failed) {
    return failed.cause.empty() && failed.kind == failure_kind::out_of_memory ? out_of_memory_cause
                                                                              : failed.cause;
}

void report(const failure& failed) noexcept { report_failure(failed.message, cause_of(failed)); }

void fill_failure_message(const failure& failed, char* message, std::size_t capacity,
                          std::size_t* length) noexcept {
    const std::string_view cause = cause_of(failed);
    const std::string_view separator = failed.message.empty() ? "" : ": ";
    const std::size_t whole = failed.message.size() + separator.size() + cause.size();
    if (length != nullptr) *length = whole;
    if (capacity == 0 || message == nullptr) return;
    // Pieces are copied in turn into the room there is; the last piece that fits only in part is
    // cut at a character boundary by fill_message.
    std::size_t used = 0;
    for (const std::string_view piece : {failed.message, separator, cause}) {
        // A failure without a step has an empty message that may have no data at all, and memcpy
        // must never see null.
        if (piece.empty()) continue;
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

std::optional<failure> check_blend_kind(int blend) {
    if (blend < BLENDINDEX_BLEND_PLAIN || blend > BLENDINDEX_BLEND_EPOCHS) {
        return failure{failure_kind::invalid_argument, step_messages::read_options,
                       "unknown blend " + std::to_string(blend)};
    }
    return std::nullopt;
}

int status_of(const std::optional<failure>& failed) {
    return failed ? static_cast<int>(failed->kind) : BLENDINDEX_OK;
}

int finish(const std::optional<failure>& failed, char* message, std::size_t capacity,
           std::size_t* length) noexcept {
    if (failed) {
        fill_failure_message(*failed, message, capacity, length);
    } else {
        fill_message(std::string_view(), message, capacity, length);
    }
    return status_of(failed);
}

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
        case BLENDINDEX_BAD_INDEX:
            return "bad index";
        default:
            return "unknown status";
    }
}

}  // namespace blendindex
