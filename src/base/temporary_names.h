// The names under which output files are written before they replace their own, and how to tell
// them from every other name in a directory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace blendindex {

// A temporary is ".", the name it replaces, ".", 8 lower-case hexadecimal digits and ".tmp":
// hidden, unique among calls that race for the same name, and ending in ".tmp", with which no
// file of any prefix ends (they end in ".bin", ".input.json", ".meta.json", ".blend.json" or
// ".lock"). So the removal of a killed call's temporaries can never take another prefix's files,
// whatever that prefix is.
inline constexpr std::size_t temporary_digits = 8;
inline constexpr std::string_view temporary_end = ".tmp";

inline std::string temporary_name(std::string_view replaced, std::string_view digits) {
    std::string name = ".";
    name.append(replaced).append(".").append(digits).append(temporary_end);
    return name;
}

// The name that entry is a temporary of, or nullopt when entry is no temporary.
inline std::optional<std::string_view> name_replaced_by(std::string_view entry) {
    const std::size_t tail = 1 + temporary_digits + temporary_end.size();
    if (entry.size() < 2 + tail || entry.front() != '.' || !entry.ends_with(temporary_end)) {
        return std::nullopt;
    }
    const std::size_t dot = entry.size() - tail;
    if (entry[dot] != '.') return std::nullopt;
    for (const char c : entry.substr(dot + 1, temporary_digits)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return entry.substr(1, dot - 1);
}

}  // namespace blendindex
