// Owners of the library's handles, each released by the library's own function, and the buffer
// that its calls fill with their diagnostics.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "blendindex.h"

namespace blendindex::tool {

struct cursor_closer final {
    void operator()(blendindex_cursor* cursor) const { blendindex_cursor_close(cursor); }
};
using cursor_handle = std::unique_ptr<blendindex_cursor, cursor_closer>;

struct index_closer final {
    void operator()(blendindex_index* index) const { blendindex_index_close(index); }
};
using index_handle = std::unique_ptr<blendindex_index, index_closer>;

// A diagnostic of the library: the buffer a call fills, and its text. The library's messages name
// a step, a file and the system's error; a longer one is cut safely.
struct library_message final {
    static constexpr std::size_t capacity = 4096;
    char text[capacity] = {};
    std::string str() const { return text; }
};

// Opens the index of prefix; on a failure returns null and sets error to the library's message,
// which starts with the name of the file at fault ("out/x.bin: expected 64 bytes ...").
index_handle open_index(const std::string& prefix, std::string& error);

}  // namespace blendindex::tool
