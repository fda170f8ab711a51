// The text of a system error as the library words it, so that the tool's own failures read like
// the library's: "No space left on device (os error 28)".
#pragma once

#include <string>

namespace blendindex::tool {

std::string system_error_text(int error_number);

}  // namespace blendindex::tool
