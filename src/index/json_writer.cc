/*
 * Turns unsigned integers, strings and the index's metadata into compact JSON. The writing
 * functions append piece by piece to the caller's buffered_writer and return the first status that
 * is not ok, so a failure can leave a partial value behind. The array exists in two forms,
 * streamed and as a string, whose separators and digits must stay identical for comparisons to
 * hold.
 */
#include "index/json_writer.h"

#include <array>
#include <charconv>

namespace blendindex {
namespace {

io_status write_json_uint(buffered_writer& out, std::uint64_t value) {
    std::array<char, 20> digits;  // 18446744073709551615 has 20 digits
    // The buffer fits the largest value, so error needs no check. to_chars writes no terminating
    // zero, so the length comes from end.
    const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    return out.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

}  // namespace

io_status write_json_uint_array(buffered_writer& out, std::span<const std::uint64_t> values) {
    if (io_status status = out.append("["); !status.ok()) return status;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            if (io_status status = out.append(","); !status.ok()) return status;
        }
        if (io_status status = write_json_uint(out, values[i]); !status.ok()) return status;
    }
    return out.append("]");
}

std::string json_uint_array_text(std::span<const std::uint64_t> values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += ',';
        text += std::to_string(values[i]);
    }
    return text + "]";
}

io_status write_json_string(buffered_writer& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    if (io_status status = out.append("\""); !status.ok()) return status;
    for (const char c : text) {
        std::string_view piece(&c, 1);
        // Declared outside the switch because piece may still view it when append runs below.
        char escaped[6] = {'\\', 'u', '0', '0', 0, 0};
        switch (c) {
            case '"':
                piece = "\\\"";
                break;
            case '\\':
                piece = "\\\\";
                break;
            case '\b':
                piece = "\\b";
                break;
            case '\f':
                piece = "\\f";
                break;
            case '\n':
                piece = "\\n";
                break;
            case '\r':
                piece = "\\r";
                break;
            case '\t':
                piece = "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    escaped[4] = hex[(c >> 4) & 0xf];
                    escaped[5] = hex[c & 0xf];
                    piece = std::string_view(escaped, sizeof escaped);
                }
        }
        if (io_status status = out.append(piece); !status.ok()) return status;
    }
    return out.append("\"");
}

std::string json_index_meta_text(std::uint64_t total_count) {
    const std::string total = std::to_string(total_count);
    return R"({"dtype":"uint64","total_count":)" + total + R"(,"shape":[)" + total + ",2]}";
}

// Reuses the string form, so both give the same bytes.
io_status write_json_index_meta(buffered_writer& out, std::uint64_t total_count) {
    return out.append(json_index_meta_text(total_count));
}

}  // namespace blendindex
