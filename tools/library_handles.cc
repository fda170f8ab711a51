/*
 * Opens an index through the library and passes it to an owning handle, or copies the library's
 * diagnostic into error and returns null.
 */
#include "library_handles.h"

namespace blendindex::tool {

index_handle open_index(const std::string& prefix, std::string& error) {
    blendindex_index* opened = nullptr;
    library_message message;
    if (blendindex_index_open(prefix.data(), prefix.size(), &opened, message.text,
                              library_message::capacity, nullptr) != BLENDINDEX_OK) {
        error = message.str();
        return nullptr;
    }
    return index_handle(opened);
}

}  // namespace blendindex::tool
