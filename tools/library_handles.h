// Owners of the library's handles, each released by the library's own function.
#pragma once

#include <memory>

#include "blendindex.h"

namespace blendindex::tool {

struct cursor_closer final {
    void operator()(blendindex_cursor* cursor) const { blendindex_cursor_close(cursor); }
};
using cursor_handle = std::unique_ptr<blendindex_cursor, cursor_closer>;

}  // namespace blendindex::tool
