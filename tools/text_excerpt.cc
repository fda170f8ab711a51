/*
 * Builds the quoted form byte by byte, cutting the text before escaping it, so that limit counts
 * input bytes and the result can be longer.
 */
#include "text_excerpt.h"

namespace blendindex::tool {

std::string quoted_excerpt(std::string_view text, std::size_t limit) {
    static constexpr char hex_digits[] = "0123456789abcdef";
    std::string quoted = "'";
    const std::string_view shown = text.substr(0, limit);
    for (const char c : shown) {
        // Where char is signed, bytes from 0x80 up would otherwise give a negative index into
        // hex_digits.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '\'') {
            quoted += '\\';
            quoted += c;
        } else if (byte >= 0x20 && byte < 0x7f) {
            quoted += c;
        } else {
            quoted += "\\x";
            quoted += hex_digits[byte >> 4];
            quoted += hex_digits[byte & 0xf];
        }
    }
    quoted += '\'';
    if (shown.size() < text.size()) quoted += "...";
    return quoted;
}

}  // namespace blendindex::tool
